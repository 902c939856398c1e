// The update from end to end in a headless runner: check, download and install against the HTTPS test
// channel, with the recording installer runner in place of a real one; and the install's refusals and
// failures on the application state.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "commands/update_commands.hpp"
#include "os/file_io.hpp"
#include "os/process.hpp"
#include "update_server.hpp"
#include "updater/install.hpp"
#include "updates/update_commands.hpp"

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A headless runner driven one line at a time.
class HeadlessChild {
 public:
  HeadlessChild(std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment)
      : process_(spawn(std::move(arguments), std::move(environment))) {
    input_ = process_.take_input();
    output_ = process_.take_output();
    ::fcntl(input_.fd(), F_SETFL, 0);
  }

  static os::Process spawn(std::vector<std::string> arguments,
                           std::vector<std::pair<std::string, std::string>> environment) {
    os::ProcessCommand command;
    command.program = LAUNCHER_HEADLESS;
    command.arguments = std::move(arguments);
    command.environment = std::move(environment);
    command.input = command.output = os::Stdio::pipe;
    return std::move(os::Process::spawn(command).value());
  }

  void send(const std::string& line) { ASSERT_TRUE(os::write_all(input_.fd(), line + "\n")); }

  // The next output line holding `text`; every line read is kept in `log`. Empty after 30 s or the end.
  std::string wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        log += line + "\n";
        if (line.find(text) != std::string::npos) return line;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{output_.fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const auto got = ::read(output_.fd(), chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The exit code, read to the end of the output first.
  std::optional<int> exit_code() {
    wait_for("\x01never\x01");
    const auto status = process_.wait(runtime::StopSignal{}, runtime::Clock::now() + 30s);
    if (!status || !*status) return std::nullopt;
    return (*status)->code;
  }

  std::string log;

 private:
  os::Process process_;
  managed_path::OpenFile input_, output_;
  std::string buffer_;
};

class UpdateEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("update-e2e");
    record_ = root_ / "runner-record.txt";
    fs::create_directories(root_ / "tmp");
    const auto manifest = channel_.manifest("1.0.13", "/setup.exe", channel_.signature());
    channel_.server().set_handler([manifest](const test_server::Request& request) {
      if (request.target == "/latest.json") return test_server::Response::json(manifest);
      test_server::Response installer;
      installer.body = updates::test::installer_bytes;
      return installer;
    });
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> arguments() const {
    return {"--data-dir",         (root_ / "data").string(), "--ca-file", channel_.ca_file().string(),
            "--updater-settings", channel_.settings().dump()};
  }

  HeadlessChild start(const std::string& runner) {
    HeadlessChild child(arguments(), {{"LAUNCHER_INSTALLER_RUNNER", runner},
                                      {"LAUNCHER_TEST_INSTALLER_RECORD", record_.string()},
                                      {"TMPDIR", (root_ / "tmp").string()}});
    EXPECT_NE(child.wait_for(R"({"ready":true})"), "") << child.log;
    child.send(R"({"id":1,"cmd":"update_check"})");
    EXPECT_NE(child.wait_for(R"({"id":1,"ok":)").find(R"("phase":"available")"), std::string::npos) << child.log;
    child.send(R"({"id":2,"cmd":"update_download"})");
    EXPECT_NE(child.wait_for(R"({"id":2,"ok":)").find(R"("phase":"ready")"), std::string::npos) << child.log;
    return child;
  }

  // The record the runner wrote, once it is there.
  std::vector<std::string> runner_record() const {
    for (int i = 0; i < 300 && !fs::exists(record_); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  updates::test::UpdateChannel channel_;
  fs::path root_;
  fs::path record_;
};

TEST_F(UpdateEndToEnd, InstallStartsTheRunnerReleasesTheWindowAndEndsTheProcess) {
  auto child = start(RECORD_INSTALLER_START);
  child.send(R"({"id":3,"cmd":"update_install"})");
  EXPECT_EQ(child.exit_code(), 0) << child.log;
  EXPECT_EQ(child.log.find(R"({"id":3,)"), std::string::npos) << child.log;
  EXPECT_NE(child.log.find(R"({"shell":"release_shell_resources"})"), std::string::npos) << child.log;

  const auto record = runner_record();
  ASSERT_EQ(record.size(), 4u);
  const fs::path program = record[0];
  EXPECT_EQ(program.parent_path().parent_path(), root_ / "tmp");
  EXPECT_TRUE(program.parent_path().filename().string().starts_with("Launcher-1.0.13-updater-"));
  EXPECT_EQ(program.filename(), "Launcher-1.0.13-installer.exe");
  std::string expected = "/P /UPDATE /R /ARGS";
  for (const auto& argument : arguments()) expected += " " + updater::nsis_argument(argument);
  EXPECT_EQ(record[1], expected);
  EXPECT_EQ(record[2], "session-leader yes");
  EXPECT_EQ(record[3], "extra-descriptors 0");
  std::ifstream written(program, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), updates::test::installer_bytes);
}

TEST_F(UpdateEndToEnd, WithoutRunnerTheUpdateNeedsARestartAndTheWindowStays) {
  auto child = start("");
  child.send(R"({"id":3,"cmd":"update_install"})");
  EXPECT_NE(child.wait_for(R"({"id":3,"err":{"code":"UPDATE_INSTALL_FAILED")"), "") << child.log;
  child.send(R"({"id":4,"cmd":"update_state"})");
  const auto state = child.wait_for(R"({"id":4,"ok":)");
  EXPECT_NE(state.find(R"("phase":"restartRequired")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("code":"UPDATE_INSTALL_FAILED")"), std::string::npos) << state;
  child.send(R"({"id":5,"cmd":"app_close"})");
  EXPECT_EQ(child.exit_code(), 0) << child.log;
  EXPECT_EQ(child.log.find("release_shell_resources"), std::string::npos) << child.log;
  EXPECT_FALSE(fs::exists(record_));
}

// The install on an application state of its own: an update made ready by hand, since these refusals
// and failures happen before or instead of any network work.
class UpdateInstall : public testing::Test {
 protected:
  class Port : public ShellPort {
   public:
    explicit Port(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
    std::expected<fs::path, std::string> data_dir() override { return data_dir_; }
    std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
    void request_exit(int) override {}
    void message_dialog(std::string, std::string, std::function<void()>) override {}
    void focus_main_window() override {}
    void release_shell_resources() override {}
    void post_to_main(std::function<void()> work) override { work(); }
    runtime::BlockingPool& blocking_pool() override { return pool_; }

   private:
    fs::path data_dir_;
    runtime::BlockingPool pool_{2};
  };

  // One running session whose stop fails.
  class StuckSessions : public SessionService {
   public:
    runtime::Broadcast<SessionEvent>::Receiver subscribe() const override { return events_.subscribe(); }
    std::vector<Session> running_sessions() override {
      Session session;
      session.id = "s1";
      return {session};
    }
    Result<void> stop_session(std::string_view) override {
      return fail(codes::SESSION_CLOSE_FAILED, "A sessão não parou.");
    }

   private:
    runtime::Broadcast<SessionEvent>::Sender events_ = runtime::Broadcast<SessionEvent>::open(4);
  };

  void SetUp() override {
    root_ = make_temp_dir("update-install");
    port_ = std::make_shared<Port>(root_ / "data");
    shell_ = {App::create(test::context_with({}), {"launcher"}), port_};
    SetupInputs inputs;
    inputs.credentials = std::make_shared<access::MemoryCredentialStore>();
    ASSERT_TRUE(setup_app(shell_, inputs));
    auto& updates = state().updates;
    updates = updates::UpdateService("1.0.12", {updates::UpdaterSetup::Absent{}});
    const auto operation = updates.lock_operation();
    operation.pending().selected_update = updater::Update{};
    operation.pending().verified_package = std::vector<std::uint8_t>{'M', 'Z'};
    updates.set_ready();
  }
  void TearDown() override { fs::remove_all(root_); }

  AppState& state() { return app_state(shell_); }
  Result<void> install(const commands::InstallerTask& task) {
    return commands::update_install(state(), port_->blocking_pool(), task);
  }

  fs::path root_;
  std::shared_ptr<Port> port_;
  Shell shell_;
};

const commands::InstallerTask never_called = [](const updater::Update&, const std::vector<std::uint8_t>&) {
  ADD_FAILURE() << "the installer was started";
  return Result<void>();
};

TEST_F(UpdateInstall, ClosingApplicationIsRefusedWithoutTouchingTheState) {
  state().shutdown_state = 1;
  const auto refused = install(never_called);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), app_closing_error());
  EXPECT_EQ(state().updates.snapshot().phase, UpdatePhase::ready);
  EXPECT_EQ(state().shutdown_state, 1);
}

TEST_F(UpdateInstall, NotReadyIsRefused) {
  (void)updates::cancel_update(state().updates);  // "available": the verified package is gone
  const auto refused = install(never_called);
  EXPECT_EQ(refused.error().code, codes::UPDATE_NOT_READY);
  EXPECT_EQ(state().shutdown_state, 0);
}

TEST_F(UpdateInstall, FailedShutdownNeedsARestart) {
  state().sessions = std::make_shared<StuckSessions>();
  const auto failed = install(never_called);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, codes::UPDATE_SHUTDOWN_FAILED);
  EXPECT_EQ(failed.error().message,
            "A atualização não foi instalada porque as operações não puderam ser encerradas. Feche e reabra o "
            "Launcher. A sessão não parou.");
  EXPECT_EQ(state().updates.snapshot().phase, UpdatePhase::restartRequired);
  EXPECT_EQ(state().updates.snapshot().error, failed.error());
  EXPECT_EQ(state().shutdown_state, 2);
}

TEST_F(UpdateInstall, ThrowingStartTaskIsALocalTaskFailure) {
  const auto failed = install([](const updater::Update&, const std::vector<std::uint8_t>&) -> Result<void> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), runtime::local_task_failed());
  EXPECT_EQ(state().updates.snapshot().phase, UpdatePhase::restartRequired);
  EXPECT_EQ(state().shutdown_state, 2);
  // Nothing is left to install: the update and its package were taken out.
  EXPECT_EQ(commands::update_install(state(), port_->blocking_pool(), never_called).error().code,
            codes::UPDATE_NOT_READY);
}

}  // namespace
}  // namespace launcher::desktop
