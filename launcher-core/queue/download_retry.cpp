/*
 * Turns a failed transfer into either a wait or a final error, and carries out that wait. A client
 * failure is first sorted into retryable or fatal, `next_delay` counts the retryable ones against
 * the policy, and `sleep_or_cancel` blocks for the granted time unless the job control changes.
 * Sums and doublings of waits stop at the largest duration, since a policy or a Retry-After value
 * may ask for more than the count can hold. `RetryState` carries its counters from one failure to
 * the next, so one instance must follow one artifact.
 */
#include "queue/download_retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/time.hpp"

namespace launcher::download_http {
namespace {

constexpr Duration longest = Duration::max();

// Compares by subtraction because computing `a + b` first could overflow a signed count. `b` must
// not be negative, or the subtraction itself would overflow.
Duration saturating_add(Duration a, Duration b) { return a > longest - b ? longest : a + b; }

// Shifting the limit right finds the overflow before the left shift could cause it. `times` must
// stay below the bit width of the count.
Duration saturating_doubling(Duration base, unsigned times) {
  return base.count() > (longest.count() >> times) ? longest : Duration(base.count() << times);
}

// Nanoseconds in 64 bits reach 9223372036 whole seconds; a larger number would overflow in the
// conversion.
Duration whole_seconds(std::uint64_t seconds) {
  constexpr auto limit = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(longest).count());
  return seconds > limit ? longest : Duration(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// An optional "+" then decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: 1844674407370955161 followed by 5 is exactly the 64-bit maximum
    // and passes, followed by 6 it is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// From `now` until `date`, zero when the date has passed.
Duration time_until(std::chrono::sys_seconds date, std::chrono::system_clock::time_point now) {
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto ahead = (date - now_seconds).count();
  if (ahead <= 0) return Duration::zero();
  // The date has whole seconds only, so the fraction of `now` is taken off: from 10.25 s to 12 s
  // is 2 - 0.25 = 1.75 s.
  const auto below_second = std::chrono::duration_cast<Duration>(now - now_seconds);
  return whole_seconds(static_cast<std::uint64_t>(ahead)) - below_second;
}

bool is_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

const LauncherError& TransferFailure::error() const {
  return std::visit([](const auto& failure) -> const LauncherError& { return failure.error; }, kind);
}

Duration RetryState::draw_jitter() const {
  if (policy.max_jitter <= Duration::zero()) return Duration::zero();
  __extension__ using Wide = unsigned __int128;
  const os::Uuid random = jitter();
  Wide drawn = 0;
  for (const std::uint8_t byte : random.bytes()) drawn = drawn << 8 | byte;
  // The added 1 makes `max_jitter` itself a possible result: 500 ms gives 0 to 500000000 ns. The
  // wide type keeps the addition from overflowing at the largest duration.
  const Wide range = static_cast<Wide>(policy.max_jitter.count()) + 1;
  return Duration(static_cast<Duration::rep>(drawn % range));
}

Result<Duration> RetryState::next_delay(TransferFailure failure) {
  auto* retryable = std::get_if<TransferFailure::Retryable>(&failure.kind);
  if (retryable == nullptr) return std::unexpected(std::move(std::get<TransferFailure::Fatal>(failure.kind).error));

  const std::uint64_t offset = retryable->offset;
  // Only a strictly greater offset counts as progress: failures at 100, 100 and 250 bytes are
  // numbered 1, 2 and 1.
  if (furthest_offset && offset > *furthest_offset) {
    attempt = 0;
    total_delay = Duration::zero();
  }
  // Stays at the maximum instead of wrapping to 0, so `n - 1` below cannot underflow.
  const std::uint32_t n = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
  attempt = n;
  // Keeps the high-water mark: a transfer that restarts from zero earns no reset by regaining old
  // ground.
  furthest_offset = std::max(furthest_offset.value_or(offset), offset);

  Duration delay = saturating_add(saturating_doubling(policy.base_delay, std::min(n - 1, 31u)), draw_jitter());
  // The source can lengthen the wait but not shorten it. The cap comes afterwards, so a request
  // for 120 s becomes 30 s under the default policy.
  if (retryable->retry_after) delay = std::max(delay, *retryable->retry_after);
  delay = std::min(delay, policy.max_delay);

  // The budget may be used up exactly: with 60 s in total, two waits of 30 s are granted and a
  // third is refused. A refused wait is not added to `total_delay`.
  if (n >= policy.max_attempts || saturating_add(total_delay, delay) > policy.max_total_delay) {
    LauncherError error = std::move(retryable->error);
    if (n >= 2) error.message += fmt::format(" Foram feitas {} tentativas automáticas sem sucesso.", n);
    return std::unexpected(std::move(error));
  }
  total_delay = saturating_add(total_delay, delay);
  return delay;
}

LauncherError transport_error(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::timeout) {
    return {codes::DOWNLOAD_TIMEOUT, "A origem parou de responder. Você pode retomar o download."};
  }
  return connection_error();
}

// The fatal kinds carry the same "DOWNLOAD_CONNECTION" code as a dropped connection, so whether to
// retry must be read from the variant and not from the error code.
TransferFailure classify_transport_error(http::Failure failure, std::uint64_t offset) {
  LauncherError error = transport_error(failure);
  if (failure.kind == http::FailureKind::request || failure.kind == http::FailureKind::redirect) {
    return TransferFailure::fatal(std::move(error));
  }
  return TransferFailure::retryable(std::move(error), offset);
}

LauncherError invalid_response_error() {
  return {codes::INVALID_DOWNLOAD_RESPONSE,
          "A origem enviou uma resposta inconsistente. O arquivo parcial foi preservado; tente novamente ou "
          "reinicie o download."};
}

LauncherError connection_error() {
  return {codes::DOWNLOAD_CONNECTION, "A transferência foi interrompida. Você pode retomar o download."};
}

LauncherError interrupted_error(std::uint8_t stop_value) {
  if (stop_value == static_cast<std::uint8_t>(download::StopMode::cancel)) {
    return {codes::DOWNLOAD_CANCELED, "Download cancelado."};
  }
  return {codes::DOWNLOAD_PAUSED, "Download pausado. O progresso foi preservado."};
}

std::optional<Duration> retry_after(std::optional<std::string_view> header_value,
                                    std::chrono::system_clock::time_point now) {
  if (!header_value || !is_header_text(*header_value)) return std::nullopt;
  const std::string_view text = trim(*header_value);
  // Seconds are tried first; digits too large for 64 bits fall through to the date parser.
  if (const auto seconds = parse_seconds(text)) return whole_seconds(*seconds);
  const auto date = os::parse_http_date(text, std::chrono::floor<std::chrono::seconds>(now));
  if (!date) return std::nullopt;
  return time_until(*date, now);
}

bool is_retryable_status(std::uint16_t status) {
  return status == 429 || (status >= 500 && status <= 599 && status != 501 && status != 505);
}

DelayEnd sleep_or_cancel(download::JobControl& control, Duration delay) {
  const auto now = runtime::Clock::now();
  // Adding a huge delay to `now` would overflow the clock, so a delay that reaches the clock's end
  // waits with no deadline.
  const auto room = runtime::Clock::time_point::max() - now;
  const auto deadline =
      delay >= room ? runtime::no_deadline : now + std::chrono::duration_cast<runtime::Clock::duration>(delay);
  return control.wait_changed(deadline) ? DelayEnd::control_changed : DelayEnd::elapsed;
}

}  // namespace launcher::download_http
