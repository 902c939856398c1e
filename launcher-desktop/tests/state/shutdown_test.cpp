#include "state/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/store_fixture.hpp"
#include "update_setups.hpp"

namespace launcher::desktop {
namespace {

const std::string library_failure =
    "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e tente novamente.";

Result<void> failed(const char* code, const char* message) { return fail(code, message); }

class ShutdownTest : public ::testing::Test {
 protected:
  // The application state over a fresh library, without a download worker.
  std::unique_ptr<AppState> make_state() {
    auto store = library_.opened();
    auto emulator_storage = EmulatorStorage::create(store, library_.root() / "data", PackageTarget::windowsX64).value();
    auto sessions =
        session::start_session_manager(emulator_storage, "/bin/false", session::emulator_launch_preparation());
    auto access =
        access::CatalogAccess::create("http://127.0.0.1:9", std::make_shared<access::MemoryCredentialStore>(), pool_);
    auto downloads = download::DownloadManager::with_default_policy(store, library_.root() / "data");
    return std::unique_ptr<AppState>(new AppState{.store = store,
                                                  .catalog_access = std::move(access).value(),
                                                  .updates = {"1.0.0", updates::test::absent_setup()},
                                                  .data_dir = library_.root() / "data",
                                                  .downloads = std::move(downloads).value(),
                                                  .sessions = std::move(sessions).value(),
                                                  .emulator_storage = std::move(emulator_storage),
                                                  .shutdown_state{1}});
  }

  // A worker whose loop ended with its own error at its start: the library lost its download settings.
  void fail_worker(AppState& state) {
    store_fixture::sql(library_.file(), "DELETE FROM download_settings");
    ASSERT_TRUE(download::ensure_download_worker(*state.downloads));
    // Once the loop has ended, the probe fails.
    while (download::ensure_download_worker(*state.downloads)) std::this_thread::yield();
  }

  store_fixture::TempLibrary library_;
  runtime::BlockingPool pool_{2};
};

// The download step's failure and the session step's first failure, joined by one line feed.
TEST_F(ShutdownTest, StepsAndTheirFailures) {
  for (const bool failed_worker : {false, true}) {
    auto state = make_state();
    if (failed_worker) fail_worker(*state);
    const auto package_cancel = state->package_cancel.subscribe();
    const auto outcome = commands::run_graceful_shutdown(*state);
    EXPECT_EQ(outcome ? "" : outcome.error().message, failed_worker ? library_failure : "");
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, codes::SHUTDOWN_FAILED);
    }
    EXPECT_EQ(package_cancel.value(), 2);
  }
}

// "SESSION_NOT_RUNNING" skipped, the first other failure kept, every session attempted.
TEST_F(ShutdownTest, SessionStep) {
  struct Case {
    std::vector<std::pair<std::string, Result<void>>> stops;
    std::string message;  // empty: success
  };
  const auto not_running = failed("SESSION_NOT_RUNNING", "Esta sessão não está mais em execução.");
  const auto forced = failed("SESSION_FORCED", "O emulador foi encerrado à força.");
  const auto close_failed = failed("SESSION_CLOSE_FAILED", "O emulador não fechou.");
  const std::vector<Case> cases{
      {{}, ""},
      {{{"a", not_running}, {"b", {}}}, ""},
      {{{"a", forced}, {"b", close_failed}}, "O emulador foi encerrado à força."},
      {{{"a", not_running}, {"b", close_failed}, {"c", forced}}, "O emulador não fechou."},
  };
  for (const auto& c : cases) {
    std::vector<Session> running;
    std::vector<std::string> all, stopped;
    for (const auto& [id, result] : c.stops) {
      Session session;
      session.id = id;
      session.status = "running";
      running.push_back(session);
      all.push_back(id);
    }
    const auto outcome = commands::stop_sessions(running, [&](std::string_view id) -> Result<void> {
      stopped.emplace_back(id);
      return std::ranges::find(c.stops, std::string(id), [](const auto& stop) { return stop.first; })->second;
    });
    EXPECT_EQ(outcome ? "" : outcome.error().message, c.message);
    EXPECT_EQ(stopped, all);
  }
}

// A gated command that holds the gate keeps the steps from starting; one that comes while the shutdown
// waits for the gate is refused only once the steps are done.
TEST_F(ShutdownTest, WaitsForGatedCommands) {
  auto state = make_state();
  ASSERT_TRUE(download::ensure_download_worker(*state->downloads));
  // The download step takes the worker: from then on the probe fails.
  const auto steps_begun = [&] { return !download::ensure_download_worker(*state->downloads); };
  state->shutdown_state = 0;
  auto running = state->begin_operation();
  ASSERT_TRUE(running);
  state->shutdown_state = 1;
  std::thread shutdown([&] { EXPECT_TRUE(commands::run_graceful_shutdown(*state)); });
  // A shared side that cannot be had at once means the shutdown is queued for the exclusive one.
  while (state->operation_lock.read({}, runtime::Clock::now())) std::this_thread::yield();
  std::atomic<bool> refused_after_steps = false;
  std::thread late([&] {
    const auto refused = state->begin_operation();
    EXPECT_EQ(refused ? "" : refused.error().code, codes::APP_CLOSING);
    refused_after_steps = steps_begun();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(steps_begun());
  *running = {};
  late.join();
  shutdown.join();
  EXPECT_TRUE(refused_after_steps);
}

}  // namespace
}  // namespace launcher::desktop
