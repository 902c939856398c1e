#pragma once
// A session manager on a library of the test's own whose launches run the fake emulator (or another
// program) with the arguments the test sets, this test executable being the supervisor.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sessions/session_manager.hpp"
#include "supervisor_driver.hpp"
#include "support/install_fixture.hpp"

namespace launcher::session_fixture {

using session::SessionManager;

inline const std::string game_one = "00000000-0000-4000-8000-000000000001";

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }

  fs::path database() const { return library.store().path; }
  fs::path data() const { return fs::canonical(database().parent_path()); }
  EmulatorStorage configuration() const {
    return EmulatorStorage::create({database()}, data(), PackageTarget::windowsX64).value();
  }

  // Runs the fake emulator with `emulator_arguments`, or fails with `prepare_error`.
  session::LaunchPreparation preparation() {
    return {[this](const EmulatorStorage&, const std::optional<std::string>&, const std::string& profile,
                   const std::string&) -> Result<LaunchCommand> {
              if (prepare_error) return std::unexpected(*prepare_error);
              LaunchCommand command = emulator_launch(profile, emulator_arguments, folder.path());
              if (emulator_program) command.program = *emulator_program;
              return command;
            },
            [](const fs::path&, emulator::EmulatorKind, PackageTarget) -> Result<void> { return {}; }};
  }

  std::shared_ptr<SessionManager> start(const fs::path& executable = os::self_exe_path().value()) {
    auto manager = session::start_session_manager(configuration(), executable, preparation());
    EXPECT_TRUE(manager) << manager.error().display();
    return manager.value_or(nullptr);
  }

  // A fake supervisor: a shell script that first writes its pid to "pid" beside it.
  fs::path script(const std::string& body) {
    const fs::path file = folder.path() / ("supervisor-" + std::to_string(scripts++) + ".sh");
    std::ofstream(file) << "#!/bin/sh\necho $$ > " << (folder.path() / "pid").string() << "\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  bool script_process_ended() const {
    const pid_t pid = std::atoi(read_file(folder.path() / "pid").c_str());
    return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
  }

  // Exited, though not yet reaped by its handle.
  bool script_process_exited() const {
    const std::string stat =
        read_file("/proc/" + std::to_string(std::atoi(read_file(folder.path() / "pid").c_str())) + "/stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && stat[state + 2] == 'Z';
  }

  std::string row_count() const { return library.sql("SELECT COUNT(*) FROM play_sessions").at(0); }

  // Launches a session whose fake emulator runs `first`, reports to `report` and then waits; returns the
  // emulator's pid.
  pid_t launch_reporting(const std::shared_ptr<SessionManager>& manager, const std::optional<std::string>& game,
                         const std::string& profile, const fs::path& report, std::vector<std::string> first = {}) {
    emulator_arguments = std::move(first);
    emulator_arguments.insert(emulator_arguments.end(), {"--report", report.string(), "--wait"});
    const auto launched = session::launch_session(manager, game, profile);
    EXPECT_TRUE(launched) << launched.error().display();
    EXPECT_TRUE(eventually([&] { return reported_pid(report) > 0; }));
    return reported_pid(report);
  }

  install_fixture::InstallLibrary installs;
  download_fixture::Library& library = installs.library;
  TempFolder folder{"launcher-sessions"};
  std::vector<std::string> emulator_arguments{"--wait"};
  std::optional<fs::path> emulator_program;  // in place of the fake emulator
  std::optional<LauncherError> prepare_error;
  int scripts = 0;
};

inline std::string code_of(const Result<Session>& result) { return result ? "" : result.error().code; }

}  // namespace launcher::session_fixture
