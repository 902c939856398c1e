#include "lib/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/store_fixture.hpp"
#include "update_setups.hpp"

namespace launcher::desktop {
namespace {

const std::string library_failure =
    "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e tente novamente.";

// Running sessions with a scripted stop result each; it records the stops asked for.
class ScriptedSessions : public SessionService {
 public:
  explicit ScriptedSessions(std::vector<std::pair<std::string, Result<void>>> stops) : stops_(std::move(stops)) {}

  runtime::Broadcast<SessionEvent>::Receiver subscribe() const override { return events_.subscribe(); }
  std::vector<Session> running_sessions() override {
    steps_begun = true;
    std::vector<Session> running;
    for (const auto& [id, result] : stops_) {
      Session session;
      session.id = id;
      session.status = "running";
      running.push_back(session);
    }
    return running;
  }
  Result<void> stop_session(std::string_view id) override {
    stopped.emplace_back(id);
    for (const auto& [known, result] : stops_) {
      if (known == id) return result;
    }
    return {};
  }

  std::atomic<bool> steps_begun = false;
  std::vector<std::string> stopped;

 private:
  std::vector<std::pair<std::string, Result<void>>> stops_;
  runtime::Broadcast<SessionEvent>::Sender events_ = runtime::Broadcast<SessionEvent>::open(session_event_capacity);
};

Result<void> failed(const char* code, const char* message) { return fail(code, message); }

class ShutdownTest : public ::testing::Test {
 protected:
  // The application state over a fresh library, without a download worker.
  std::unique_ptr<AppState> make_state(std::shared_ptr<SessionService> sessions) {
    auto store = library_.opened();
    auto access =
        access::CatalogAccess::create("http://127.0.0.1:9", std::make_shared<access::MemoryCredentialStore>(), pool_);
    auto downloads = download::DownloadManager::with_default_policy(store, library_.root() / "data");
    return std::unique_ptr<AppState>(new AppState{
        .store = store,
        .catalog_access = std::move(access).value(),
        .updates = {"1.0.0", updates::test::absent_setup()},
        .data_dir = library_.root() / "data",
        .downloads = std::move(downloads).value(),
        .sessions = std::move(sessions),
        .emulator_storage = EmulatorStorage::create(store, library_.root() / "data", PackageTarget::windowsX64).value(),
        .package_cancel{},
        .sync_lock{},
        .operation_lock{},
        .package_lock{},
        .shutdown_state{1},
        .shutdown_failed{false}});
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

// The download step, then the session step: "SESSION_NOT_RUNNING" skipped, the first other failure
// kept, every session attempted, and the messages joined by one line feed.
TEST_F(ShutdownTest, StepsAndTheirFailures) {
  struct Case {
    bool failed_worker;
    std::vector<std::pair<std::string, Result<void>>> stops;
    std::string message;  // empty: success
  };
  const auto not_running = failed("SESSION_NOT_RUNNING", "Esta sessão não está mais em execução.");
  const auto forced = failed("SESSION_FORCED", "O emulador foi encerrado à força.");
  const auto close_failed = failed("SESSION_CLOSE_FAILED", "O emulador não fechou.");
  const std::vector<Case> cases{
      {false, {}, ""},
      {false, {{"a", not_running}, {"b", {}}}, ""},
      {false, {{"a", forced}, {"b", close_failed}}, "O emulador foi encerrado à força."},
      {true, {}, library_failure},
      {true, {{"a", not_running}, {"b", close_failed}, {"c", forced}}, library_failure + "\nO emulador não fechou."},
  };
  for (const auto& c : cases) {
    auto sessions = std::make_shared<ScriptedSessions>(c.stops);
    auto state = make_state(sessions);
    if (c.failed_worker) fail_worker(*state);
    const auto package_cancel = state->package_cancel.subscribe();
    const auto outcome = commands::run_graceful_shutdown(*state);
    EXPECT_EQ(outcome ? "" : outcome.error().message, c.message) << c.message;
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, codes::SHUTDOWN_FAILED);
    }
    std::vector<std::string> all;
    for (const auto& [id, result] : c.stops) all.push_back(id);
    EXPECT_EQ(sessions->stopped, all);
    EXPECT_EQ(package_cancel.value(), 2);
  }
}

// A gated command that holds the gate keeps the steps from starting; one that comes while the shutdown
// waits for the gate is refused only once the steps are done.
TEST_F(ShutdownTest, WaitsForGatedCommands) {
  auto sessions = std::make_shared<ScriptedSessions>(std::vector<std::pair<std::string, Result<void>>>{});
  auto state = make_state(sessions);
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
    refused_after_steps = sessions->steps_begun.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sessions->steps_begun);
  *running = {};
  late.join();
  shutdown.join();
  EXPECT_TRUE(refused_after_steps);
}

}  // namespace
}  // namespace launcher::desktop
