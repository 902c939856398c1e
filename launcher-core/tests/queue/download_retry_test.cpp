/*
 * Checks how a failed transfer is judged and how long to wait before the next try. A failure is
 * classed as retryable or fatal, the retry state turns a retryable one into a delay or a final
 * error, and the wait itself can be cut short by the job's control. The state carries the attempt
 * count, the furthest offset and the total delay from call to call, so the order of failures
 * within a case matters. Jitter comes from a replaceable source, which makes the delays exact.
 */
#include "queue/download_retry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using launcher::LauncherError;
using launcher::download::JobControl;
using launcher::download::StopMode;
namespace dh = launcher::download_http;
namespace http = launcher::http;

namespace {

// The failure most cases feed in. Its message is also the start of the final messages below, which
// add the number of attempts.
const LauncherError kCut{"DOWNLOAD_CONNECTION", "A transferência foi interrompida. Você pode retomar o download."};

// A jitter source whose 16 bytes read as `value` (big-endian, the upper bytes given by `high`).
dh::JitterSource fixed_jitter(std::uint64_t value, std::uint64_t high = 0) {
  // Captured by value, because the retry state calls the source after this function has returned.
  // Byte 15 is the lowest: a `value` of 7 sets only that byte, while a `high` of 1 sets byte 7 and
  // so stands for 2^64.
  return [=] {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
      bytes[7 - i] = static_cast<std::uint8_t>(high >> (8 * i));
      bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return launcher::os::Uuid(bytes);
  };
}

// One failure reported to the state and the answer expected for it. `final_message` is read only
// when `wait` is empty.
struct Attempt {
  std::uint64_t offset;
  std::optional<dh::Duration> retry_after;
  std::optional<dh::Duration> wait;  // none: the failure is final
  std::string final_message = {};
};

// The attempts go to one state in sequence, so each expected wait depends on the failures before
// it.
struct RetryCase {
  const char* name;
  std::vector<Attempt> attempts;
};

const std::string kSuffix5 = kCut.message + " Foram feitas 5 tentativas automáticas sem sucesso.";
const std::string kSuffix3 = kCut.message + " Foram feitas 3 tentativas automáticas sem sucesso.";

}  // namespace

TEST(RetryState, WaitsDoubleWithinTheCapsAndTheCountRestartsOnProgress) {
  // With zero jitter the waits are 1, 2, 4 and 8 s, and the fifth failure in a row is final. Only
  // an offset above the furthest so far restarts the count: after 1000, a second 1000 gives 2 s. A
  // server's wait raises the computed one but is held to 30 s. Two waits of 30 s fit the budget of
  // total delay; a third, making 90 s, does not, unless progress has reset the total.
  const std::vector<RetryCase> cases = {
      {"five failures without progress", {{0, {}, 1s}, {0, {}, 2s}, {0, {}, 4s}, {0, {}, 8s}, {0, {}, {}, kSuffix5}}},
      {"progress past every earlier failure resets", {{0, {}, 1s}, {1000, {}, 1s}, {1000, {}, 2s}}},
      {"a smaller offset is no progress", {{1000, {}, 1s}, {10, {}, 2s}, {999, {}, 4s}}},
      {"progress keeps a transfer going past the count",
       {{0, {}, 1s}, {0, {}, 2s}, {0, {}, 4s}, {0, {}, 8s}, {1, {}, 1s}, {1, {}, 2s}}},
      {"retry-after beyond the largest wait", {{0, 120s, 30s}}},
      {"retry-after of zero keeps the computed wait", {{0, 0s, 1s}, {0, 0s, 2s}}},
      {"retry-after is a floor", {{0, 3s, 3s}, {0, 1s, 2s}}},
      {"three retry-afters of 30 s exhaust the budget", {{0, 30s, 30s}, {0, 30s, 30s}, {0, 30s, {}, kSuffix3}}},
      {"a reset restores the budget", {{0, 30s, 30s}, {0, 30s, 30s}, {5, 30s, 30s}}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so neither count nor budget carries over.
    dh::RetryState state(dh::RetryPolicy{}, fixed_jitter(0));
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& a = c.attempts[i];
      const auto delay = state.next_delay(dh::TransferFailure::retryable(kCut, a.offset, a.retry_after));
      if (a.wait) {
        ASSERT_TRUE(delay) << c.name << " #" << i;
        EXPECT_EQ(*delay, *a.wait) << c.name << " #" << i;
      } else {
        ASSERT_FALSE(delay) << c.name << " #" << i;
        EXPECT_EQ(delay.error().code, kCut.code) << c.name;
        EXPECT_EQ(delay.error().message, a.final_message) << c.name;
      }
    }
  }
}

TEST(RetryState, FinalErrorsWithoutSuffix) {
  const LauncherError refused{"DOWNLOAD_HTTP_ERROR", "Recusado."};
  dh::RetryState state(dh::RetryPolicy{}, fixed_jitter(0));
  ASSERT_TRUE(state.next_delay(dh::TransferFailure::retryable(kCut, 7)));
  // A fatal failure touches neither the count nor the offset, so both still show the one retryable
  // failure at offset 7.
  const auto fatal = state.next_delay(dh::TransferFailure::fatal(refused));
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error(), refused) << "fatal failures pass through unchanged";
  EXPECT_EQ(state.attempt, 1u) << "a fatal failure leaves the count alone";
  EXPECT_EQ(state.furthest_offset, 7u);

  dh::RetryState single(dh::RetryPolicy{.max_attempts = 1}, fixed_jitter(0));
  const auto first = single.next_delay(dh::TransferFailure::retryable(kCut, 0));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kCut) << "the first attempt's error carries no count";
}

TEST(RetryState, JitterIsTheRandomNumberModuloTheLargestJitterPlusOne) {
  struct Case {
    std::uint64_t high, low;
    dh::Duration expected_jitter;
  };
  // The modulus is 11, one more than the largest jitter in nanoseconds, so 10 itself can be drawn
  // and 11 wraps to 0. The cases with a high half show that all 128 bits count: the low half of
  // 2^64 alone would give 0, not 5.
  const dh::RetryPolicy policy{.base_delay = 100ns, .max_jitter = 10ns};
  for (const auto& c : {Case{0, 7, 7ns}, Case{0, 10, 10ns}, Case{0, 11, 0ns}, Case{1, 0, 5ns} /* 2^64 mod 11 */,
                        Case{~0ull, ~0ull, 2ns} /* 2^128-1 mod 11 */}) {
    dh::RetryState state(policy, fixed_jitter(c.low, c.high));
    const auto delay = state.next_delay(dh::TransferFailure::retryable(kCut, 0));
    ASSERT_TRUE(delay);
    EXPECT_EQ(*delay, 100ns + c.expected_jitter) << c.high << ":" << c.low;
  }

  // With the default random source only bounds can be checked: at least the doubled base, and at
  // most half a second more.
  dh::RetryState random(dh::RetryPolicy{});
  for (const auto base : {1s, 2s, 4s}) {
    const auto delay = random.next_delay(dh::TransferFailure::retryable(kCut, 0));
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, base);
    EXPECT_LE(*delay, base + 500ms);
  }
}

TEST(RetryState, NoJitterDrawsNothingAndGivesExactPowersOfTwo) {
  int draws = 0;
  // The four waits add up to 45 ms, well within both limits of 1 s, so neither cap disturbs the
  // doubling.
  dh::RetryState state(dh::RetryPolicy{.base_delay = 3ms, .max_delay = 1s, .max_total_delay = 1s, .max_jitter = 0ns},
                       [&] {
                         ++draws;
                         return launcher::os::Uuid::random_v4();
                       });
  for (const auto expected : {3ms, 6ms, 12ms, 24ms})
    EXPECT_EQ(state.next_delay(dh::TransferFailure::retryable(kCut, 0)), expected);
  EXPECT_EQ(draws, 0);
}

TEST(RetryState, HugeDurationsSaturateInsteadOfOverflowing) {
  constexpr auto longest = dh::Duration::max();
  // All-ones bytes draw the largest jitter there is. Added to a third of the longest duration it
  // would overflow, so the sum stops at the longest, and so does the running total.
  dh::RetryState state(dh::RetryPolicy{.base_delay = longest / 3,
                                       .max_delay = longest,
                                       .max_total_delay = longest,
                                       .max_jitter = longest,
                                       .max_attempts = 100},
                       fixed_jitter(~0ull, ~0ull));
  const auto first = state.next_delay(dh::TransferFailure::retryable(kCut, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, longest);
  EXPECT_EQ(state.total_delay, longest);
  // The largest 64-bit number is still read as seconds, then cut to the longest duration.
  EXPECT_EQ(dh::retry_after("18446744073709551615"), longest);
}

TEST(RetryAfter, SecondsOrHttpDateOrNothing) {
  // 2026-12-17 11:04:59.250 UTC
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 11h + 4min + 59s + 250ms;
  struct Case {
    std::optional<std::string_view> value;
    std::optional<dh::Duration> expected;
  };
  // Digits may have a plus sign and surrounding blanks. The three date forms name one instant,
  // 11:05:09, which is 9.75 s after `now`; a past date gives 0, not a negative wait. The year 9999
  // is too far off for the duration, so the whole seconds are cut to the longest value and the 250
  // ms fraction of `now` comes off after that.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"120", 120s},
      {"0", 0s},
      {"+5", 5s},
      {" \t7\t ", 7s},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"5.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits, and no date either
      {"5\x01", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
      {"Thu, 17 Dec 2026 11:05:09 GMT", 9750ms},
      {"Thursday, 17-Dec-26 11:05:09 GMT", 9750ms},
      {"Thu Dec 17 11:05:09 2026", 9750ms},
      {"Thu, 17 Dec 2026 11:04:59 GMT", 0s},  // a quarter second ago
      {"Wed, 16 Dec 2026 11:05:09 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", dh::Duration::max() - 250ms},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dh::retry_after(c.value, now), c.expected) << (c.value ? *c.value : "(none)");
  }
}

TEST(TransferFailures, StatusesClientFailuresAndStops) {
  for (const std::uint16_t status : {429, 500, 502, 503, 504, 599})
    EXPECT_TRUE(dh::is_retryable_status(status)) << status;
  // Not every server error is worth another try: 501 and 505 are final, while 500, 502, 503 and
  // 504 are not.
  for (const std::uint16_t status : {200, 206, 400, 404, 416, 428, 430, 501, 505, 600}) {
    EXPECT_FALSE(dh::is_retryable_status(status)) << status;
  }

  struct Case {
    http::FailureKind kind;
    bool retryable;
    const char* code;
  };
  for (const auto& c : {Case{http::FailureKind::request, false, "DOWNLOAD_CONNECTION"},
                        Case{http::FailureKind::redirect, false, "DOWNLOAD_CONNECTION"},
                        Case{http::FailureKind::connect, true, "DOWNLOAD_CONNECTION"},
                        Case{http::FailureKind::body, true, "DOWNLOAD_CONNECTION"},
                        Case{http::FailureKind::timeout, true, "DOWNLOAD_TIMEOUT"}}) {
    // The offset given here travels inside the retryable failure, where the retry state compares
    // it with the furthest one. A transport failure has no server answer, hence no requested wait.
    const auto failure = dh::classify_transport_error(http::Failure{c.kind, "detail"}, 42);
    EXPECT_EQ(failure.is_retryable(), c.retryable) << c.code;
    EXPECT_EQ(failure.error().code, c.code);
    if (c.retryable) {
      const auto& retryable = std::get<dh::TransferFailure::Retryable>(failure.kind);
      EXPECT_EQ(retryable.offset, 42u);
      EXPECT_EQ(retryable.retry_after, std::nullopt);
    }
  }
  EXPECT_EQ(dh::transport_error({http::FailureKind::timeout, ""}).message,
            "A origem parou de responder. Você pode retomar o download.");

  EXPECT_EQ(dh::interrupted_error(2), (LauncherError{"DOWNLOAD_CANCELED", "Download cancelado."}));
  // Of the values tried only 2 reads as a cancel. The others, even 0 and 3, read as a pause, whose
  // message says that progress is kept.
  for (const std::uint8_t value : {0, 1, 3}) {
    EXPECT_EQ(dh::interrupted_error(value),
              (LauncherError{"DOWNLOAD_PAUSED", "Download pausado. O progresso foi preservado."}));
  }
}

TEST(DelayOrCancel, AStopEndsTheWaitAndWinsOverItsEnd) {
  {
    auto [sender, control] = JobControl::create();
    // The stop may land before or during the wait; both end it. The thread holds a reference to
    // `sender`, so it is joined before the block ends.
    std::thread stopper([&sender] { sender.stop(StopMode::pause); });
    // Only the stop can end this wait.
    EXPECT_EQ(dh::sleep_or_cancel(control, 1h), dh::DelayEnd::control_changed);
    stopper.join();
    EXPECT_EQ(control.value(), 1);
  }
  {
    auto [sender, control] = JobControl::create();
    // Both conditions hold when the call starts, the stop and the spent delay, and the stop is the
    // one reported.
    sender.stop(StopMode::cancel);
    EXPECT_EQ(dh::sleep_or_cancel(control, 0ns), dh::DelayEnd::control_changed) << "set before the wait began";
  }
  {
    // With the sender destroyed no stop could arrive any more, so the wait ends at once instead of
    // lasting the hour.
    auto [sender, control] = JobControl::create();
    { auto gone = std::move(sender); }
    EXPECT_EQ(dh::sleep_or_cancel(control, 1h), dh::DelayEnd::control_changed) << "the sending side went away";
  }
  {
    auto [sender, control] = JobControl::create();
    EXPECT_EQ(dh::sleep_or_cancel(control, 1ms), dh::DelayEnd::elapsed);
    // A hugely negative delay counts as already over; it must not wrap into a long wait.
    EXPECT_EQ(dh::sleep_or_cancel(control, dh::Duration::max() / 2 * -1), dh::DelayEnd::elapsed);
  }
}
