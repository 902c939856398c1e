// The update from end to end in a headless runner: check, download and install against the HTTPS test
// channel, with the recording installer runner in place of a real one; and the install's refusals and
// failures on the application state.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "commands/update_commands.hpp"
#include "headless_child.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_folder.hpp"
#include "test_port.hpp"
#include "update_server.hpp"
#include "updater/install.hpp"
#include "updates/update_operations.hpp"

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real process against a local channel, so each test drives it only through lines of JSON
// and then checks what it left behind: its output, its exit status, the runner's record and the
// temporary folder.
class UpdateEndToEnd : public test::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    record_ = root_ / "runner-record.txt";
    // Must exist before a child starts, because TMPDIR points to it, and fs::is_empty throws on a
    // missing folder.
    fs::create_directories(root_ / "tmp");
    channel_.serve_release();
  }
  // Used twice: to launch the child and to build the command line the installer is expected to
  // receive, so both follow one definition.
  std::vector<std::string> options() const {
    return {"--ca-file", channel_.ca_file().string(), "--updater-settings", channel_.settings().dump()};
  }

  // A runner whose update is "ready".
  std::unique_ptr<test::HeadlessChild> start(const std::string& runner) {
    // The three variables choose the runner, tell it where to write its record and keep the
    // installer's folder inside this test's root. An empty runner string is how a test asks for a
    // launcher that has none.
    auto child = std::make_unique<test::HeadlessChild>(
        data_dir(), options(),
        std::vector<std::pair<std::string, std::string>>{{"LAUNCHER_INSTALLER_RUNNER", runner},
                                                         {"LAUNCHER_TEST_INSTALLER_RECORD", record_.string()},
                                                         {"TMPDIR", (root_ / "tmp").string()}});
    EXPECT_TRUE(child->wait_for(R"({"ready":true})")) << child->joined();
    child->send(R"({"id":1,"cmd":"update_check"})");
    // The expected text stops right after the phase, so later fields of the reply are not
    // compared. Waiting here also keeps the download from being sent before the check has found a
    // release.
    EXPECT_TRUE(child->wait_for(R"({"id":1,"ok":{"currentVersion":"1.0.12","configured":true,"phase":"available")"))
        << child->joined();
    child->send(R"({"id":2,"cmd":"update_download"})");
    EXPECT_TRUE(child->wait_for(R"({"id":2,"ok":{"currentVersion":"1.0.12","configured":true,"phase":"ready")"))
        << child->joined();
    return child;
  }

  // The record the runner wrote, once it is there.
  std::vector<std::string> runner_record() const {
    // The runner is a process of its own and may write after the launcher has ended, so this polls
    // for up to 300 x 20 ms, about 6 seconds. If the file never appears, the stream does not open
    // and the result is empty, which fails the caller's size check.
    for (int i = 0; i < 300 && !fs::exists(record_); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  updates::test::UpdateChannel channel_;
  fs::path record_;
};

TEST_F(UpdateEndToEnd, InstallStartsTheRunnerReleasesTheWindowAndEndsTheProcess) {
  auto child = start(RECORD_INSTALLER_START);
  child->send(R"({"id":3,"cmd":"update_install"})");
  EXPECT_EQ(child->finish(), 0) << child->joined();
  // A position equal to the number of lines means "not found": a successful install ends the
  // process without answering the command.
  EXPECT_EQ(child->position(R"({"id":3,)"), child->lines().size()) << child->joined();
  EXPECT_LT(child->position(R"({"shell":"release_shell_resources"})"), child->lines().size()) << child->joined();

  const auto record = runner_record();
  ASSERT_EQ(record.size(), 4u);
  const fs::path program = record[0];
  // The installer sits two levels down, as in
  // tmp/Launcher-1.0.13-updater-<suffix>/Launcher-1.0.13-installer.exe, so the grandparent is the
  // TMPDIR given to the child.
  EXPECT_EQ(program.parent_path().parent_path(), root_ / "tmp");
  EXPECT_TRUE(program.parent_path().filename().string().starts_with("Launcher-1.0.13-updater-"));
  EXPECT_EQ(program.filename(), "Launcher-1.0.13-installer.exe");
  // The fixed switches come first, then the launcher's own arguments after /ARGS, each one quoted
  // separately. The whole string is compared, so their order matters too.
  std::string expected = "/P /UPDATE /R /ARGS";
  std::vector<std::string> arguments = {"--data-dir", data_dir().string()};
  for (const auto& option : options()) arguments.push_back(option);
  for (const auto& argument : arguments) expected += " " + updater::nsis_argument(argument);
  EXPECT_EQ(record[1], expected);
  EXPECT_EQ(record[2], "session-leader yes");
  EXPECT_EQ(record[3], "extra-descriptors 0");
  // Read in binary after the launcher has ended: the package must reach the disk unchanged and
  // outlive the process that wrote it.
  std::ifstream written(program, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), updates::test::installer_bytes);
}

TEST_F(UpdateEndToEnd, WithoutRunnerTheUpdateNeedsARestartAndTheWindowStays) {
  auto child = start("");
  child->send(R"({"id":3,"cmd":"update_install"})");
  // Unlike a successful install, a failed one is answered, and the process goes on taking
  // commands.
  EXPECT_TRUE(child->wait_for(R"({"id":3,"err":{"code":"UPDATE_INSTALL_FAILED")")) << child->joined();
  child->send(R"({"id":4,"cmd":"update_state"})");
  const auto state = child->wait_for(R"({"id":4,"ok":)").value_or("");
  EXPECT_TRUE(state.contains(R"("phase":"restartRequired")")) << state;
  EXPECT_TRUE(state.contains(R"("code":"UPDATE_INSTALL_FAILED")")) << state;
  child->send(R"({"id":5,"cmd":"app_close"})");
  EXPECT_EQ(child->finish(), 0) << child->joined();
  EXPECT_EQ(child->position("release_shell_resources"), child->lines().size()) << child->joined();
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the installer's folder was removed again";
}

// The install on an application state of its own: an update made ready by hand, since these refusals
// and failures happen before or instead of any network work.
class UpdateInstall : public testing::Test {
 protected:
  // The recording port with a data directory, which the setup needs.
  class Port : public test::RecordingPort {
   public:
    // Kept so that data_dir() can return the test's folder when setup_app asks the port for it.
    explicit Port(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
    std::expected<fs::path, std::string> data_dir() override { return data_dir_; }

   private:
    fs::path data_dir_;
  };

  void SetUp() override {
    port_ = std::make_shared<Port>(root_ / "data");
    shell_ = {App::create(test::context_with({}), {"launcher"}), port_};
    SetupInputs inputs;
    inputs.credentials = std::make_shared<access::MemoryCredentialStore>();
    ASSERT_TRUE(setup_app(shell_, inputs));
    auto& updates = state().updates;
    // Replaces the service made by the setup with one that has no updater configured; the ready
    // update is then put in by hand.
    updates = updates::UpdateService("1.0.12", {updates::UpdaterSetup::Absent{}});
    // The pending update is reached through this lock, which is held until SetUp returns and so is
    // free again when a test body calls install.
    const auto operation = updates.lock_operation();
    operation.pending().selected_update = updater::Update{};
    // Two bytes are enough, since no task in these tests reads the package.
    operation.pending().verified_package = std::vector<std::uint8_t>{'M', 'Z'};
    updates.set_ready();
  }
  // The download worker writes the library until it is shut down: it ends before the folder goes.
  void TearDown() override { (void)state().downloads->shut_down_worker(); }

  AppState& state() { return app_state(shell_); }
  // Calls the command directly, with the given task in place of the one that starts an installer.
  Result<void> install(const commands::InstallerTask& task) {
    return commands::update_install(state(), port_->blocking_pool(), task);
  }

  // Declaration order matters: root_ is built from temp_, and members are destroyed in reverse, so
  // the shell and the port go before the folder.
  const launcher::test::TempFolder temp_{"update-install"};
  const fs::path root_ = temp_.path();
  std::shared_ptr<Port> port_;
  Shell shell_;
};

// Fails the test if it is reached, then returns success so that the remaining checks still run.
const commands::InstallerTask never_called = [](const updater::Update&, const std::vector<std::uint8_t>&) {
  ADD_FAILURE() << "the installer was started";
  return Result<void>();
};

TEST_F(UpdateInstall, ClosingApplicationIsRefusedWithoutTouchingTheState) {
  state().shutdown_state = 1;
  const auto refused = install(never_called);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), app_closing_error());
  EXPECT_EQ(state().updates.update_state_snapshot().phase, UpdatePhase::ready);
  EXPECT_EQ(state().shutdown_state, 1);
}

TEST_F(UpdateInstall, NotReadyIsRefused) {
  (void)updates::cancel_update(state().updates);  // "available": the verified package is gone
  const auto refused = install(never_called);
  EXPECT_EQ(refused.error().code, codes::UPDATE_NOT_READY);
  // Still 0: the refusal comes before any shutdown begins, so the application stays usable.
  EXPECT_EQ(state().shutdown_state, 0);
}

TEST_F(UpdateInstall, FailedShutdownNeedsARestart) {
  // The download worker's loop ends with its own error at its next request: the library lost its
  // download settings. The shutdown's download step then fails.
  store_fixture::sql(state().store.path, "DELETE FROM download_settings");
  (void)state().downloads->resume("none");
  while (download::ensure_download_worker(*state().downloads)) std::this_thread::yield();
  const auto failed = install(never_called);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, codes::UPDATE_SHUTDOWN_FAILED);
  // The install's own sentences come first, then the message of the shutdown step that failed.
  EXPECT_EQ(failed.error().message,
            "A atualização não foi instalada porque as operações não puderam ser encerradas. Feche e reabra o "
            "Launcher. Não foi possível acessar a biblioteca local. Verifique espaço e permissões e tente novamente.");
  EXPECT_EQ(state().updates.update_state_snapshot().phase, UpdatePhase::restartRequired);
  EXPECT_EQ(state().updates.update_state_snapshot().error, failed.error());
  // The state ends at 2 even though the shutdown failed, and the pending update is not offered
  // again as ready.
  EXPECT_EQ(state().shutdown_state, 2);
}

// The shutdown has succeeded by the time the task runs. Its exception becomes an error value
// instead of leaving the command, and the text "boom" is not passed on, as the whole error equals
// the general one.
TEST_F(UpdateInstall, ThrowingStartTaskIsALocalTaskFailure) {
  const auto failed = install([](const updater::Update&, const std::vector<std::uint8_t>&) -> Result<void> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), runtime::local_task_failed());
  EXPECT_EQ(state().updates.update_state_snapshot().phase, UpdatePhase::restartRequired);
  EXPECT_EQ(state().shutdown_state, 2);
  // Nothing is left to install: the update and its package were taken out.
  EXPECT_EQ(commands::update_install(state(), port_->blocking_pool(), never_called).error().code,
            codes::UPDATE_NOT_READY);
}

}  // namespace
}  // namespace launcher::desktop
