/*
 * Drives the update service through its state changes and its operation lock. A table of changes
 * pairs a service call with a function that makes the expected edit on a plain state, so one test
 * can run each row from each phase and compare whole states. The concurrent test reuses that table
 * as random load from several threads while a reader checks what holds in any snapshot. The rest
 * covers the first state, the lock that hands pending data from one operation to the next, and the
 * cancel counter, which is kept apart from the state.
 */
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "update_setups.hpp"
#include "updates/update_service.hpp"

namespace launcher::updates {
namespace {

using P = UpdatePhase;

// The two errors differ in code and message, so a change that keeps the error in place can be told
// from one that writes its own.
const LauncherError earlier_error{codes::UPDATE_CHECK_FAILED, "Antes."};
const LauncherError new_error{codes::UPDATE_DOWNLOAD_FAILED, "Agora."};

// Comparing the JSON text covers the written fields in one check, and a failure prints both states
// in full.
std::string text(const UpdateState& state) { return json::write(state).value(); }

// An absent and an invalid setup both give configured false; only the invalid one starts in failed
// with an error, so the page can tell them apart.
TEST(UpdateService, InitialStateFollowsTheSetup) {
  const struct {
    const char* name;
    UpdaterSetup setup;
    const char* json;
  } cases[] = {
      {"ready", test::ready_setup(),
       R"({"currentVersion":"1.0.12","configured":true,"phase":"idle","release":null,"downloadedBytes":0,)"
       R"("totalBytes":null,"error":null})"},
      {"absent", test::absent_setup(),
       R"({"currentVersion":"1.0.12","configured":false,"phase":"idle","release":null,"downloadedBytes":0,)"
       R"("totalBytes":null,"error":null})"},
      {"invalid", UpdaterSetup::invalid(),
       R"({"currentVersion":"1.0.12","configured":false,"phase":"failed","release":null,"downloadedBytes":0,)"
       R"("totalBytes":null,"error":{"code":"UPDATE_CONFIGURATION","message":"O canal de atualização está )"
       R"(configurado incorretamente. Solicite uma versão corrigida do Launcher."}})"},
  };
  for (auto& c : cases)
    EXPECT_EQ(text(UpdateService("1.0.12", std::move(c.setup)).update_state_snapshot()), c.json) << c.name;
}

// Brings a service to `phase` with a release, counts and an error already in place, so that a change
// that leaves a field alone shows it.
void drive_to(const UpdateService& service, P phase) {
  // These three calls leave release 1.1.0, 7 of 70 bytes and earlier_error behind. The failure
  // comes before the switch because installing and restartRequired refuse it afterwards. From
  // idle, for instance, the state still holds 7, 70 and "Antes.", while begin_phase starts again
  // with 0 bytes, no total and no error.
  service.set_available("1.1.0", std::nullopt);
  service.on_download_chunk(7, 70);
  service.set_failed(earlier_error);
  switch (phase) {
    case P::idle:
      return service.set_idle();
    case P::checking:
      return service.begin_phase(P::checking);
    case P::available:
      return service.set_available("1.1.0", std::nullopt);
    case P::downloading:
      return service.begin_phase(P::downloading);
    case P::verifying:
      return service.on_download_finished();
    case P::ready:
      return service.set_ready();
    case P::failed:
      return;
    case P::installing:
      return service.set_installing();
    case P::restartRequired:
      // set_installing clears the error and the next call puts earlier_error back, so a later
      // change that wrongly got through would show against it.
      service.set_installing();
      return service.set_restart_required(earlier_error);
  }
}

// One row of the table. `expected` edits a snapshot taken before the call, so a field it does not
// touch must come out of the service unchanged.
struct Change {
  const char* name;
  std::function<void(const UpdateService&)> apply;
  std::function<void(UpdateState&)> expected;  // the fields the change sets, as its table row says
  bool accepted_while_installing = false;
};

// The selected update is default-built because the rows depend only on whether one is present, not
// on what it holds.
PendingUpdate pending(UpdaterSetup setup, bool selected) {
  PendingUpdate pending{std::move(setup), std::nullopt, std::nullopt};
  if (selected) pending.selected_update = updater::Update{};
  return pending;
}

std::vector<Change> changes() {
  // std::function needs a callable it can copy, so the pending data sits behind a shared_ptr; the
  // pointer also lets the const lambda pass it on as non-const. The rows below fix the order of
  // judgement: an invalid setup gives failed even with an update selected, a ready one with an
  // update gives available, and one without an update gives idle.
  const auto reset = [](UpdaterSetup setup, bool selected, P phase, std::optional<LauncherError> error) {
    return Change{"reset_after_cancel",
                  [p = std::make_shared<PendingUpdate>(pending(std::move(setup), selected))](const UpdateService& s) {
                    s.reset_after_cancel(*p);
                  },
                  [=](UpdateState& e) {
                    e.phase = phase;
                    e.error = error;
                    e.downloaded_bytes = 0;
                    e.total_bytes.reset();
                  }};
  };
  // For changes that move the phase and nothing else: release, counts and error must survive them.
  const auto phase_only = [](const char* name, void (UpdateService::*change)() const, P phase) {
    return Change{name, [=](const UpdateService& s) { (s.*change)(); }, [=](UpdateState& e) { e.phase = phase; }};
  };
  // A new run drops the counts and error of the last one but keeps the release.
  const auto begin = [](P phase) {
    return Change{"begin_phase", [=](const UpdateService& s) { s.begin_phase(phase); },
                  [=](UpdateState& e) {
                    e.phase = phase;
                    e.downloaded_bytes = 0;
                    e.total_bytes.reset();
                    e.error.reset();
                  }};
  };
  return {
      begin(P::checking),
      begin(P::downloading),
      {"clear_release", [](const UpdateService& s) { s.clear_release(); }, [](UpdateState& e) { e.release.reset(); }},
      {"set_available", [](const UpdateService& s) { s.set_available("1.2.0", "Notas"); },
       [](UpdateState& e) {
         e.phase = P::available;
         e.release = UpdateRelease{"1.2.0", "Notas"};
       }},
      phase_only("set_idle", &UpdateService::set_idle, P::idle),
      {"on_download_chunk", [](const UpdateService& s) { s.on_download_chunk(5, 500); },
       [](UpdateState& e) {
         // The chunk length is added while the total is replaced: from idle, 7 of 70 becomes 12 of
         // 500; from downloading, where the counts were reset, it becomes 5 of 500. The phase does
         // not move.
         e.downloaded_bytes += 5;
         e.total_bytes = 500;
       }},
      {"on_download_chunk without a size", [](const UpdateService& s) { s.on_download_chunk(5, std::nullopt); },
       [](UpdateState& e) {
         // A chunk without a size also erases a total known before: 7 of 70 becomes 12 of an
         // unknown total.
         e.downloaded_bytes += 5;
         e.total_bytes.reset();
       }},
      phase_only("on_download_finished", &UpdateService::on_download_finished, P::verifying),
      phase_only("set_ready", &UpdateService::set_ready, P::ready),
      {"set_failed", [](const UpdateService& s) { s.set_failed(new_error); },
       [](UpdateState& e) {
         e.phase = P::failed;
         e.error = new_error;
       }},
      {"set_installing", [](const UpdateService& s) { s.set_installing(); },
       [](UpdateState& e) {
         e.phase = P::installing;
         e.error.reset();
       }},
      {"set_restart_required", [](const UpdateService& s) { s.set_restart_required(new_error); },
       [](UpdateState& e) {
         e.phase = P::restartRequired;
         e.error = new_error;
       },
       true},
      reset(UpdaterSetup::invalid(), true, P::failed, update_configuration_error()),
      reset(test::ready_setup(), true, P::available, std::nullopt),
      reset(test::absent_setup(), false, P::idle, std::nullopt),
  };
}

// Fifteen rows from nine phases make 135 cases, each on a new service so that no case inherits
// state from another.
TEST(UpdateService, EveryChangeFromEveryPhase) {
  const P phases[] = {P::idle,  P::checking,   P::available, P::downloading,    P::verifying,
                      P::ready, P::installing, P::failed,    P::restartRequired};
  for (const auto& change : changes()) {
    for (const auto phase : phases) {
      const UpdateService service("1.0.12", test::ready_setup());
      drive_to(service, phase);
      auto expected = service.update_state_snapshot();
      // Guards the starting point: if drive_to missed its phase, the acceptance rule below would
      // be judged for the wrong one.
      ASSERT_EQ(expected.phase, phase);
      // From installing only a row flagged for it gets through, from restartRequired none does,
      // and from the other phases all do. A refused change leaves `expected` as the untouched
      // snapshot.
      const bool accepted = phase == P::installing ? change.accepted_while_installing : phase != P::restartRequired;
      if (accepted) change.expected(expected);

      change.apply(service);
      EXPECT_EQ(text(service.update_state_snapshot()), text(expected))
          << change.name << " from " << json::write(phase).value() << (accepted ? "" : " (refused)");
    }
  }
}

TEST(UpdateService, BeginPhaseTakesOnlyTheRunningPhases) {
  const UpdateService service("1.0.12", test::ready_setup());
  const auto before = text(service.update_state_snapshot());
  // One service serves all rounds, because a refused phase must leave it exactly as it began.
  for (const auto phase : {P::idle, P::available, P::ready, P::failed, P::installing}) {
    service.begin_phase(phase);
    EXPECT_EQ(text(service.update_state_snapshot()), before) << json::write(phase).value();
  }
}

TEST(UpdateService, RecordedFailureIsStateAndAnswer) {
  const UpdateService service("1.0.12", test::absent_setup());
  // The one call does both jobs: it stores the error in the state and returns it as the failed
  // answer, here even without a configured channel.
  const auto answer = record_update_failure(service, new_error);
  EXPECT_EQ(answer.error(), new_error);
  EXPECT_EQ(service.update_state_snapshot().phase, P::failed);
  EXPECT_EQ(service.update_state_snapshot().error, new_error);
}

TEST(UpdateService, OperationLockIsTriedOrWaitedFor) {
  const UpdateService service("1.0.12", test::ready_setup());
  auto held = service.try_lock_operation();
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::holds_alternative<UpdaterSetup::Ready>(held->pending().updater.outcome));
  // A second try comes back empty at once instead of waiting for the holder.
  EXPECT_FALSE(service.try_lock_operation());

  std::atomic<bool> got{false};
  std::jthread canceller([&] {
    auto operation = service.lock_operation();
    got = true;
    EXPECT_TRUE(operation.pending().selected_update.has_value());  // what the holder left behind
  });
  // The pause only gives the other thread time to reach the lock. On a slow machine the check
  // below gets weaker but cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  held->pending().selected_update = updater::Update{};
  held.reset();  // released on this thread, taken on the other
  // Joining first matters: the canceller's guard lives until its thread function ends, and the
  // last try needs the lock free.
  canceller.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(service.try_lock_operation());
}

TEST(UpdateService, CancelSignalWakesASubscriberOfLaterIncrements) {
  const UpdateService service("1.0.12", test::ready_setup());
  service.signal_cancel();  // before the subscription: does not count for it
  auto subscription = service.subscribe_cancel();
  const auto state_before = text(service.update_state_snapshot());

  std::jthread waiter([&] {
    // The subscription already exists, so the signal counts even if it comes before this wait
    // begins; the ten seconds only bound a failing run.
    const auto woke = subscription.changed({}, runtime::Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(woke);
    EXPECT_EQ(subscription.get(), 2u);
  });
  service.signal_cancel();
  waiter.join();
  EXPECT_EQ(text(service.update_state_snapshot()), state_before);
  // The deadline is already due, so this asks without waiting whether an increment is still
  // unseen.
  EXPECT_FALSE(subscription.changed({}, runtime::Clock::now()));  // the first increment was already seen
}

// Commands, transfer callbacks and the shutdown change the state at once: every snapshot is one that
// some change produced, a final phase is never left, and the cancel counter only grows.
TEST(UpdateService, InvariantsHoldUnderConcurrentChanges) {
  const UpdateService service("1.0.12", test::ready_setup());
  const auto all = changes();
  std::atomic<bool> done{false};

  std::vector<std::jthread> writers;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    writers.emplace_back([&, seed] {
      // Fixed seeds repeat each writer's choice of changes; how the threads interleave still
      // varies.
      std::mt19937 random(seed);
      for (int i = 0; i < 2000; ++i) {
        all[random() % all.size()].apply(service);
        // True for i = 0, 100, ... 1900, so 20 signals per writer and 80 in all, the total checked
        // at the end.
        if (i % 100 == 0) service.signal_cancel();
      }
    });
  }
  std::jthread reader([&] {
    bool final_seen = false;
    std::uint64_t last_count = 0;
    auto counter = service.subscribe_cancel();
    while (!done) {
      const auto state = service.update_state_snapshot();
      const bool final = state.phase == P::installing || state.phase == P::restartRequired;
      // Moving from installing to restartRequired passes, since both are final; going back to any
      // other phase fails.
      EXPECT_TRUE(final || !final_seen) << "left a final phase for " << json::write(state.phase).value();
      final_seen = final_seen || final;
      EXPECT_TRUE(state.configured);
      EXPECT_EQ(state.current_version, "1.0.12");
      const auto count = counter.get();
      EXPECT_GE(count, last_count);
      last_count = count;
    }
  });
  // The writers are joined before `done` is set, so the reader keeps checking for as long as
  // changes are being made.
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(service.subscribe_cancel().get(), 4u * 20u);
}

}  // namespace
}  // namespace launcher::updates
