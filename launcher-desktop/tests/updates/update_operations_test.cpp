// The update commands against a scripted HTTPS update channel: each outcome as answer and then state,
// the cancel in every phase, the busy refusal, the deadline and the race with the cancel.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "update_server.hpp"
#include "update_setups.hpp"
#include "updates/update_operations.hpp"
#include "updates/update_race.hpp"

namespace launcher::updates {
namespace {

using P = UpdatePhase;
using test_server::Request;
using test_server::Response;

// The code of a failed answer, or "" for a state.
std::string code_of(const Result<UpdateState>& answer) { return answer ? "" : answer.error().code; }

// Gives each test its own channel, with a fresh server, CA and signing key. Services are made from
// it separately, so one test can hold several in different phases against the same server.
class UpdateOperations : public testing::Test {
 protected:
  // The channel answers the manifest at "/latest.json" and `installer` for "/setup.exe".
  void serve(std::string manifest, Response installer = {}) {
    // Only a plain 200 without a body is filled in. A 302, 404 or 500 stays as the test wrote it,
    // and so does a body it set itself; a chunked or stalling response still gets the real
    // installer.
    if (installer.body.empty() && installer.status == 200) installer.body = test::installer_bytes;
    // The handler keeps copies and replaces the one before, so a later `serve` changes what an
    // existing service meets on its next request.
    channel.server().set_handler([manifest, installer](const Request& request) {
      if (request.target == "/latest.json") return Response::json(manifest);
      if (request.target == "/setup.exe") return installer;
      return Response::text(404, "no");
    });
  }
  // The signature is the channel's own and names 1.0.13 whatever `version` says. Passing "1.0.14"
  // therefore announces a release whose signature is for another version.
  void serve_release(const std::string& version = "1.0.13", Response installer = {}) {
    serve(channel.manifest(version, "/setup.exe", channel.signature()), std::move(installer));
  }

  // A service in "ready" with the channel's installer verified.
  void make_ready(const UpdateService& service) {
    // The phases have to be walked in order, since a download needs the release that a check
    // found. A failed ASSERT leaves this helper only, not the test that called it.
    serve_release();
    ASSERT_EQ(code_of(check_for_update(service)), "");
    ASSERT_EQ(code_of(download_update(service)), "");
    ASSERT_EQ(service.update_state_snapshot().phase, P::ready);
  }

  // Takes the operation lock for the length of the expression, so the tests ask only after their
  // commands have returned.
  static bool has_package(const UpdateService& service) {
    return service.lock_operation().pending().verified_package.has_value();
  }

  test::UpdateChannel channel;
};

TEST_F(UpdateOperations, CheckOutcomes) {
  // The spaces alone fill the 1,048,576 bytes allowed and the text around them goes beyond. White
  // space is legal there in JSON, so the size and not the syntax is what refuses it.
  const std::string oversized = "{\"version\":\"1.0.13\"" + std::string(1'048'576, ' ') + "}";
  // The rows carry a signature that is not the channel's, and a newer release still becomes
  // available: a check does not verify the signature, the download does.
  struct Row {
    std::string name;
    std::string manifest;
    std::string code;  // "" for a state answer
    P phase;
    bool release;
  } rows[] = {
      {"nothing newer", channel.manifest("1.0.12", "/setup.exe", "c2ln"), "", P::idle, false},
      {"newer release", channel.manifest("1.0.13", "/setup.exe", "c2ln"), "", P::available, true},
      {"plain http address", channel.manifest("1.0.13", "http://127.0.0.1/setup.exe", "c2ln"),
       codes::UPDATE_URL_INVALID, P::failed, false},
      {"address with a user", channel.manifest("1.0.13", "https://user@localhost/setup.exe", "c2ln"),
       codes::UPDATE_URL_INVALID, P::failed, false},
      {"address with a fragment", channel.manifest("1.0.13", "https://localhost/setup.exe#", "c2ln"),
       codes::UPDATE_URL_INVALID, P::failed, false},
      {"not a manifest", "<html></html>", codes::UPDATE_CHECK_FAILED, P::failed, false},
      {"oversized manifest", oversized, codes::UPDATE_RESPONSE_TOO_LARGE, P::failed, false},
  };
  for (const auto& row : rows) {
    // A new service per row keeps the release or error of one row out of the next; only the server
    // is shared.
    const auto service = channel.service();
    serve(row.manifest);
    const auto answer = check_for_update(service);
    const auto state = service.update_state_snapshot();
    EXPECT_EQ(code_of(answer), row.code) << row.name;
    EXPECT_EQ(state.phase, row.phase) << row.name;
    EXPECT_EQ(state.release.has_value(), row.release) << row.name;
    if (row.code.empty()) {
      // The answer and the stored state are compared as JSON text, which covers every field that
      // is written out.
      EXPECT_EQ(json::write(*answer).value(), json::write(state).value()) << row.name;
      EXPECT_FALSE(state.error) << row.name;
    } else {
      // A failure is told twice, as the command's answer and in the state, and both have to carry
      // the same code.
      EXPECT_EQ(state.error->code, row.code) << row.name;
      EXPECT_EQ(state.error->message, update_error(row.code).message) << row.name;
    }
  }
  // The table looks only at whether a release is there; this reads its contents, with notes that
  // hold non-ASCII letters.
  const auto released = channel.service();
  serve_release();
  ASSERT_TRUE(check_for_update(released));
  EXPECT_EQ(released.update_state_snapshot().release->version, "1.0.13");
  EXPECT_EQ(released.update_state_snapshot().release->notes, "Correções");
}

TEST_F(UpdateOperations, CheckWithoutOrWithRefusedSettings) {
  const UpdateService absent("1.0.12", test::absent_setup());
  // Missing settings become an error only when a check is asked for, while refused settings keep
  // the configuration error they began with.
  EXPECT_EQ(code_of(check_for_update(absent)), codes::UPDATE_NOT_CONFIGURED);
  EXPECT_EQ(absent.update_state_snapshot().phase, P::failed);
  const UpdateService invalid("1.0.12", UpdaterSetup::invalid());
  EXPECT_EQ(code_of(check_for_update(invalid)), codes::UPDATE_CONFIGURATION);
  EXPECT_EQ(invalid.update_state_snapshot().error, update_configuration_error());
  // The cancel of a refused configuration comes back to its error.
  EXPECT_EQ(cancel_update(invalid).error, update_configuration_error());
}

TEST_F(UpdateOperations, DownloadOutcomes) {
  const auto wrong_version = channel.manifest("1.0.14", "/setup.exe", channel.signature());
  // Without a declared length the total stays unknown, yet the received bytes are still counted in
  // full.
  Response chunked;
  chunked.chunked = true;
  Response oversized;
  oversized.body = "MZ";
  // One byte over the limit of 268,435,456, with a body of two bytes: the refusal has to come from
  // the declared length, so nothing is counted.
  oversized.content_length = 268'435'457;
  struct Row {
    std::string name;
    std::string version;
    Response installer;
    std::string code;
    std::optional<std::uint64_t> total;
    // The bytes the state reports at the end. For the wrong signed version this is the full
    // 300,002, because verification comes after the whole body has arrived.
    std::uint64_t counted;
  } rows[] = {
      {"verified", "1.0.13", {}, "", test::installer_bytes.size(), test::installer_bytes.size()},
      {"without a length", "1.0.13", chunked, "", std::nullopt, test::installer_bytes.size()},
      {"signed for another version",
       "1.0.14",
       {},
       codes::UPDATE_VERIFICATION_FAILED,
       test::installer_bytes.size(),
       test::installer_bytes.size()},
      {"declared too large", "1.0.13", oversized, codes::UPDATE_RESPONSE_TOO_LARGE, std::nullopt, 0},
      {"redirect", "1.0.13", Response::redirect(302, "/elsewhere"), codes::UPDATE_DOWNLOAD_FAILED, std::nullopt, 0},
      {"not found", "1.0.13", Response::text(404, "no"), codes::UPDATE_DOWNLOAD_FAILED, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    const auto service = channel.service();
    serve_release(row.version, row.installer);
    ASSERT_TRUE(check_for_update(service)) << row.name;
    const auto answer = download_update(service);
    const auto state = service.update_state_snapshot();
    EXPECT_EQ(code_of(answer), row.code) << row.name;
    EXPECT_EQ(state.phase, row.code.empty() ? P::ready : P::failed) << row.name;
    // A failed download keeps the release, which is what lets a cancel go back to available.
    EXPECT_EQ(state.release->version, row.version) << row.name;
    EXPECT_EQ(state.total_bytes, row.total) << row.name;
    EXPECT_EQ(state.downloaded_bytes, row.counted) << row.name;
    // The package is kept only when it was verified; a fully received but refused installer leaves
    // none.
    EXPECT_EQ(has_package(service), row.code.empty()) << row.name;
  }
  // No check has run on this service, so there is no release to download.
  const auto none = channel.service();
  EXPECT_EQ(code_of(download_update(none)), codes::UPDATE_NOT_AVAILABLE);
  EXPECT_EQ(none.update_state_snapshot().phase, P::failed);
}

TEST_F(UpdateOperations, CancelResetsEveryPhaseButTheFinalOnes) {
  const auto ready = channel.service();
  make_ready(ready);
  // Leaving ready drops the verified package and the byte counts but keeps the release, so a new
  // download starts from zero.
  auto state = cancel_update(ready);
  EXPECT_EQ(state.phase, P::available);
  EXPECT_EQ(state.release->version, "1.0.13");
  EXPECT_EQ(state.downloaded_bytes, 0u);
  EXPECT_FALSE(state.total_bytes);
  EXPECT_FALSE(has_package(ready));

  // The same service is available again here; the 500 moves it to failed with the release still
  // known, and the cancel clears the error.
  serve_release("1.0.13", Response::text(500, "no"));
  ASSERT_FALSE(download_update(ready));
  state = cancel_update(ready);
  EXPECT_EQ(state.phase, P::available);
  EXPECT_FALSE(state.error);

  // The failed check left no release to go back to, so the cancel ends in idle instead of
  // available.
  const auto without_release = channel.service();
  serve("<html>");
  ASSERT_FALSE(check_for_update(without_release));
  state = cancel_update(without_release);
  EXPECT_EQ(state.phase, P::idle);
  EXPECT_FALSE(state.error);

  const auto installing = channel.service();
  make_ready(installing);
  // The phase is set directly, so no installer has to run. From here a cancel must change nothing:
  // the phase and the package both stay.
  installing.set_installing();
  EXPECT_EQ(cancel_update(installing).phase, P::installing);
  EXPECT_TRUE(has_package(installing));
}

TEST_F(UpdateOperations, RepeatedCheckThatFailsDropsReleaseAndPackage) {
  const auto service = channel.service();
  make_ready(service);
  // The service still holds a release and a verified package from before. A failed check has to
  // drop both, or the download at the end would work on a release that is no longer confirmed.
  serve("not json");
  EXPECT_EQ(code_of(check_for_update(service)), codes::UPDATE_CHECK_FAILED);
  EXPECT_FALSE(service.update_state_snapshot().release);
  EXPECT_FALSE(has_package(service));
  EXPECT_EQ(code_of(download_update(service)), codes::UPDATE_NOT_AVAILABLE);
}

TEST_F(UpdateOperations, SecondCheckIsBusyAndCancelStopsTheStalledOne) {
  const auto service = channel.service();
  channel.server().set_handler([](const Request&) {
    Response stalled;
    stalled.stall_before_head = true;
    return stalled;
  });
  // A check blocks until it has its answer, so it needs a thread of its own while this one tries
  // the second check and the cancel.
  auto running = std::async(std::launch::async, [&] { return check_for_update(service); });
  // Waiting for the stalled request proves that the first check is under way; without it the
  // second could get in first and the busy answer would depend on timing.
  ASSERT_TRUE(channel.server().wait_for_stalled(1));
  EXPECT_EQ(code_of(check_for_update(service)), codes::UPDATE_BUSY);
  // The refused command must leave the running one's state alone: still checking, and no error
  // written.
  EXPECT_EQ(service.update_state_snapshot().phase, P::checking);
  EXPECT_FALSE(service.update_state_snapshot().error);

  const auto started = std::chrono::steady_clock::now();
  const auto after_cancel = cancel_update(service);
  // Nothing releases the stall, so only the cancel can end the check this early: the channel's own
  // deadline is 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(code_of(running.get()), codes::UPDATE_CANCELED);
  EXPECT_EQ(after_cancel.phase, P::idle);
  EXPECT_FALSE(after_cancel.error);
}

TEST_F(UpdateOperations, CancelDuringStalledBodyAnswersPromptlyAndNoChunkCountsAfter) {
  const auto service = channel.service();
  Response stalled;
  // The body stops after 100,000 of its 300,002 bytes, so the cancel meets a download that is
  // partly through.
  stalled.stall_after = 100'000;
  serve_release("1.0.13", stalled);
  ASSERT_TRUE(check_for_update(service));
  auto running = std::async(std::launch::async, [&] { return download_update(service); });
  ASSERT_TRUE(channel.server().wait_for_stalled(1));
  const auto state = cancel_update(service);
  EXPECT_EQ(code_of(running.get()), codes::UPDATE_CANCELED);
  EXPECT_EQ(state.phase, P::available);
  EXPECT_EQ(state.downloaded_bytes, 0u);
  // Lets the server go on with the body; the count has to stay zero even then.
  channel.server().release_stalls();
  EXPECT_EQ(service.update_state_snapshot().downloaded_bytes, 0u);
}

TEST_F(UpdateOperations, DeadlineFailsTheCheck) {
  // The stall is not released, so the 300 milliseconds are what ends this check. The deadline is
  // reported as a failed check, not as a cancel.
  const auto service = channel.service(std::chrono::milliseconds(300));
  channel.server().set_handler([](const Request&) {
    Response stalled;
    stalled.stall_before_head = true;
    return stalled;
  });
  EXPECT_EQ(code_of(check_for_update(service)), codes::UPDATE_CHECK_FAILED);
  EXPECT_EQ(service.update_state_snapshot().error->code, codes::UPDATE_CHECK_FAILED);
}

TEST(UpdateRaceTest, CancelWinsOverTheDeadlineAndResultsWhenReady) {
  // A cancel is a change of this counter after a race has subscribed to it. The blocks share the
  // counter, so its value goes on rising from one to the next.
  auto counter = runtime::Watch<std::uint64_t>::open(0);
  {  // Both a cancel and the deadline are there when the race is looked at.
    UpdateRace race(counter.subscribe(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    counter.set(1);
    // Sleeps past the 50 millisecond deadline, so that both reasons to stop are present before
    // `decide` is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(race.decide(), UpdateRace::Outcome::canceled);
  }
  {  // The deadline stops the work, and a result there when the deadline was looked at still counts.
    UpdateRace race(counter.subscribe(), std::chrono::steady_clock::now());
    // The deadline has already passed, so the stop signal comes without a cancel; the wait itself
    // has no limit.
    EXPECT_TRUE(race.stop().wait_until(runtime::no_deadline));
    EXPECT_EQ(race.decide(), UpdateRace::Outcome::finished);
  }
  {  // A result ready before anything else counts, and callbacks stop once decided.
    UpdateRace race(counter.subscribe(), std::nullopt);
    EXPECT_EQ(race.decide(), UpdateRace::Outcome::finished);
    // This cancel comes after the decision, so it can't change the outcome, and the callback below
    // must not run.
    counter.set(2);
    bool ran = false;
    race.while_open([&] { ran = true; });
    EXPECT_FALSE(ran);
  }
  {  // A cancel signalled before the subscription does not stop the work.
    // The subscription starts from the value 3 as already seen; only a later change would count as
    // a cancel.
    counter.set(3);
    UpdateRace race(counter.subscribe(), std::nullopt);
    EXPECT_EQ(race.decide(), UpdateRace::Outcome::finished);
  }
}

TEST_F(UpdateOperations, ConcurrentCommandsKeepTheStateWhole) {
  const auto service = channel.service();
  serve_release();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The answers are ignored because busy, canceled and not-available are all legitimate when
    // four threads interleave. What must hold at each look is that ready comes with a release.
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        (void)check_for_update(service);
        (void)download_update(service);
        (void)cancel_update(service);
        const auto state = service.update_state_snapshot();
        EXPECT_TRUE(state.phase != P::ready || state.release);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // With all threads joined nothing is running, so this cancel settles the state: available if a
  // release is known, idle if not.
  const auto last = cancel_update(service);
  EXPECT_TRUE(last.phase == P::available || last.phase == P::idle) << json::write(last).value();
}

}  // namespace
}  // namespace launcher::updates
