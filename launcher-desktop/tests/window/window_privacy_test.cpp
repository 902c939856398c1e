// What the launcher keeps on disk, under a permissive umask: the user's alone.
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
}  // namespace
}  // namespace launcher::desktop::window_test
