#pragma once
// The launcher in a real window: run by ctest under xvfb-run, with openbox as the window manager (started
// once for the whole run, window_fixture.cpp), xdotool for the user's actions and ImageMagick for
// screenshots (kept in LAUNCHER_ARTIFACTS). `LauncherWindow` starts the program, or the probe with a script
// of the test's own, on runtime, data and cache folders of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/process.hpp"
#include "support/temp_folder.hpp"

namespace launcher::desktop::window_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path);

// Standard output of a shell command, without the last line feed.
std::string output_of(const std::string& command);

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = 60s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::optional<os::ExitStatus> wait_exit(os::Process& process, std::chrono::seconds limit = 60s);

// The processes below `pid` whose name, as the system shows it (15 characters at most), is `name`.
std::vector<int> descendants_named(int pid, std::string_view name);

// "on" when every web process below `pid` runs in PID and network namespaces of its own (WebKit's
// sandbox), "off" when none does; empty when there is no web process, or both kinds.
std::string web_process_sandbox(int pid);

// What WebKit's sandbox needs of the machine: bubblewrap making the web process's namespaces, and the
// D-Bus proxy.
bool machine_allows_web_sandbox();

// How the launcher's line on standard error begins when the page runs without WebKit's sandbox.
inline constexpr std::string_view without_web_sandbox = "Launcher: the page runs without WebKit's sandbox: ";

// The probe scripts: each answer and event becomes one line on the probe's standard output.
std::string probe_script_of(std::string_view body);

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override;
  // WebKit's processes, and those a session started, may outlive the launcher for a moment, still writing
  // in the test's folder: the folder goes once they have all ended.
  void TearDown() override;
  // The processes started with this test's folders in their environment, wherever they now stand in the
  // process tree: the launcher, WebKit's processes and what a session started.
  std::vector<int> processes_started_here() const;

  fs::path data_home() const { return root_ / "data"; }
  fs::path cache_home() const { return root_ / "cache"; }
  fs::path data_dir() const { return data_home() / "br.com.korvane.launcher"; }
  fs::path out(int n) const { return root_ / ("out" + std::to_string(n)); }
  fs::path err(int n) const { return root_ / ("err" + std::to_string(n)); }

  // Start number `n` of `program`, with this test's own runtime, data and cache folders unless
  // `environment` names others.
  os::Process start(const std::string& program, int n, const std::vector<std::string>& args = {},
                    std::vector<std::pair<std::string, std::string>> environment = {});

  // The X window of a process, once it is mapped.
  std::string window_of(const os::Process& process);

  void screenshot(const std::string& name);

  // Lines of standard output of start `n` that are JSON objects.
  std::vector<nlohmann::json> json_lines(int n);

  fs::path write_script(std::string_view text);

  // Where the fake emulator's window writes "open", then "closed politely" when asked to close.
  fs::path emulator_window() const { return root_ / "emulator-window"; }
  fs::path package_list() const { return root_ / "packages.json"; }

  // The fake emulator as the reviewed Dolphin of "gamecube": its package is listed in package_list(),
  // then prepared (which registers it) through the headless runner on the launcher's data directory.
  void register_fake_dolphin();

  // What the probe needs to run `script` and start the registered fake emulator.
  std::vector<std::pair<std::string, std::string>> probe_environment(const fs::path& script) const;

  std::string sql(const std::string& statement);

  void terminate_and_expect_zero(os::Process& process);

  const launcher::test::TempFolder temp_{"launcher-window"};
  const fs::path root_ = temp_.path();
};

}  // namespace launcher::desktop::window_test
