// The window's life: its first start and its icon, the second start that hands over to the first, the
// close through the window manager, a setup that fails, and the role the first argument selects.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

TEST_F(LauncherWindow, StartsOnAnEmptyDataDirectoryRendersThePageAndEndsOnSigterm) {
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  const auto window = window_of(launcher);
  ASSERT_FALSE(window.empty()) << read_file(err(1));
  // The window carries the program's own icon at every size it has, for the window manager and the task
  // switcher (xprop reads the whole property only when told a length).
  const auto icon = output_of("xprop -len 1000000 -id " + window + " _NET_WM_ICON");
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    const auto dimensions = std::to_string(size) + " x " + std::to_string(size);
    EXPECT_NE(icon.find("Icon (" + dimensions + "):"), std::string::npos) << dimensions << "\n" << icon.substr(0, 200);
  }
  // The page is on screen once the store has been created and the first commands answered.
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "library.sqlite"); }));
  std::this_thread::sleep_for(3s);
  screenshot("first-start");
  terminate_and_expect_zero(launcher);
  EXPECT_EQ(read_file(err(1)).find("default window icon"), std::string::npos) << read_file(err(1));
}

TEST_F(LauncherWindow, SecondStartEndsWithZeroAndBringsTheMinimizedWindowBack) {
  auto first = start(LAUNCHER_PROGRAM, 1);
  const auto window = window_of(first);
  ASSERT_FALSE(window.empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "library.sqlite"); }));
  output_of("xdotool windowminimize --sync " + window);
  ASSERT_NE(output_of("xprop -id " + window + " _NET_WM_STATE").find("HIDDEN"), std::string::npos);

  auto second = start(LAUNCHER_PROGRAM, 2, {"--some-argument"});
  const auto status = wait_exit(second, 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(2));
  EXPECT_TRUE(wait_until(
      [&] { return output_of("xprop -id " + window + " _NET_WM_STATE").find("HIDDEN") == std::string::npos; }, 10s));
  EXPECT_TRUE(wait_until([&] { return output_of("xdotool getwindowfocus") == window; }, 10s));
  EXPECT_EQ(output_of("xdotool search --pid " + std::to_string(second.id()) + " 2>/dev/null"), "");
  terminate_and_expect_zero(first);
}

TEST_F(LauncherWindow, ClosingTheWindowThroughTheWindowManagerEndsTheProcessWithZero) {
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  const auto window = window_of(launcher);
  ASSERT_FALSE(window.empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "library.sqlite"); }));
  std::this_thread::sleep_for(1s);
  // openbox's Alt+F4 sends WM_DELETE_WINDOW, as the title bar's close button does.
  output_of("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  const auto status = wait_exit(launcher, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(1));
}

TEST_F(LauncherWindow, LibraryOfANewerSchemaEndsTheStartWithTheSetupFailure) {
  fs::create_directories(data_dir());
  output_of("sqlite3 '" + (data_dir() / "library.sqlite").string() + "' 'PRAGMA user_version=7;'");
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  const auto status = wait_exit(launcher);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(
      read_file(err(1)).starts_with("Failed to setup app: error encountered during setup hook: DATABASE_VERSION: "))
      << read_file(err(1));
}

TEST_F(LauncherWindow, OnlyTheExactFirstArgumentSelectsTheSupervisorRole) {
  auto supervisor = start(LAUNCHER_PROGRAM, 1, {"--launcher-session-supervisor"});
  const auto status = wait_exit(supervisor, 20s);
  ASSERT_TRUE(status);
  // Without its data root the supervisor answers with its own failure line, and no window was made.
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(read_file(out(1)).find("SESSION_SUPERVISOR"), std::string::npos) << read_file(out(1)) << read_file(err(1));
  EXPECT_FALSE(fs::exists(data_dir() / "library.sqlite"));

  for (const auto& args : {std::vector<std::string>{"x", "--launcher-session-supervisor"},
                           std::vector<std::string>{"--launcher-session-supervisorx"}}) {
    auto desktop = start(LAUNCHER_PROGRAM, 2, args);
    EXPECT_FALSE(window_of(desktop).empty()) << args.back() << read_file(err(2));
    ::kill(desktop.id(), SIGTERM);
    const auto ended = wait_exit(desktop);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << read_file(err(2));
  }
}

}  // namespace
}  // namespace launcher::desktop::window_test
