// What the launcher keeps on disk is the user's alone: what it makes under a permissive umask, and what it
// finds open to others.
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "support/file_modes.hpp"
#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

// Under umask 0 and without XDG_RUNTIME_DIR: the data folder and everything in it, WebKit's own data
// and cache folders and the single-instance folder (in the cache folder) are the user's alone.
TEST_F(LauncherWindow, WhatTheLauncherKeepsOnDiskIsTheUsersAlone) {
  std::optional<file_modes::ScopedUmask> permissive(std::in_place, 0);
  auto launcher = start(LAUNCHER_PROGRAM, 1, {}, {{"XDG_RUNTIME_DIR", ""}});
  permissive.reset();
  ASSERT_FALSE(window_of(launcher).empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "locks" / "sessions.lock"); }));

  using file_modes::mode_of;
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  EXPECT_EQ(mode_of(data_dir() / "library.sqlite-wal"), 0600u);
  const auto program = fs::path(LAUNCHER_PROGRAM).filename();
  for (const auto& folder : {data_home() / program, cache_home() / program, cache_home() / "br.com.korvane.launcher"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(cache_home() / "br.com.korvane.launcher" / "br.com.korvane.launcher.lock"), 0600u);
  terminate_and_expect_zero(launcher);
}

// What was there before, open to others (made by other means, or by an older build under a permissive
// umask), is made the user's alone: the library with its log, and WebKit's data and cache folders. The data
// folder itself keeps the mode the user gave it.
TEST_F(LauncherWindow, WhatWasThereOpenToOthersBecomesTheUsersAlone) {
  using file_modes::mode_of;
  const auto program = fs::path(LAUNCHER_PROGRAM).filename();
  for (const auto& folder : {data_dir(), data_home() / program, cache_home() / program}) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
  }
  std::ofstream(data_dir() / "library.sqlite").flush();  // an empty file is a new library to SQLite
  ::chmod((data_dir() / "library.sqlite").c_str(), 0644);
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  ASSERT_FALSE(window_of(launcher).empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "locks" / "sessions.lock"); }));

  EXPECT_EQ(mode_of(data_dir()), 0755u);
  for (const auto* name : {"library.sqlite", "library.sqlite-wal", "library.sqlite-shm"}) {
    EXPECT_EQ(mode_of(data_dir() / name), 0600u) << name;
  }
  for (const auto& folder : {data_home() / program, cache_home() / program}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  terminate_and_expect_zero(launcher);
}
}  // namespace
}  // namespace launcher::desktop::window_test
