// WebKit's sandbox around the web process: where its sockets go when the user has no runtime folder, and
// the line that says when the page runs without it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

// The runtime folder WebKit gave the sandboxed web processes below `pid`; empty when there is none.
std::string sandbox_runtime_folder(int pid) {
  for (const int web : descendants_named(pid, "WebKitWebProces")) {
    auto environment = read_file(fs::path("/proc") / std::to_string(web) / "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const auto end = environment.find('\0', at);
      const auto entry = environment.substr(at, end - at);
      if (entry.starts_with("XDG_RUNTIME_DIR=")) return entry.substr(16);
      at = end == std::string::npos ? end : end + 1;
    }
  }
  return "";
}

// Without XDG_RUNTIME_DIR (su, ssh, containers) WebKit would put its sandbox's D-Bus proxy sockets in the
// cache folder, here too deep for a socket's address. The window starts all the same, its web process
// sandboxed where this machine can make the sandbox, in a runtime folder of the user's alone that is gone
// once the launcher has ended; without the sandbox, one line on standard error says so.
TEST_F(LauncherWindow, NoRuntimeFolderAndADeepCacheFolderStillStartTheWindow) {
  const auto deep_cache = root_ / std::string(100, 'c');
  auto launcher = start(LAUNCHER_PROGRAM, 1, {}, {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", deep_cache.string()}});
  ASSERT_FALSE(window_of(launcher).empty()) << read_file(err(1));
  std::string sandbox;
  ASSERT_TRUE(wait_until([&] { return !(sandbox = web_process_sandbox(launcher.id())).empty(); })) << read_file(err(1));
  const auto runtime = sandbox_runtime_folder(launcher.id());

  const bool allowed = machine_allows_web_sandbox();
  std::printf("web process sandbox without a runtime folder: %s (bubblewrap %s here)\n", sandbox.c_str(),
              allowed ? "usable" : "unusable");
  RecordProperty("web_process_sandbox_without_runtime_folder", sandbox);
  EXPECT_EQ(sandbox, allowed ? "on" : "off");
  EXPECT_EQ(read_file(err(1)).find(without_web_sandbox) != std::string::npos, !allowed) << read_file(err(1));
  if (allowed) {
    struct stat folder {};
    ASSERT_EQ(::lstat(runtime.c_str(), &folder), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::getuid());
  }
  terminate_and_expect_zero(launcher);
  if (allowed) {
    EXPECT_FALSE(fs::exists(runtime)) << runtime;
  }
}

// WebKit's own setting turns the sandbox off, and the launcher says so.
TEST_F(LauncherWindow, TheSandboxTurnedOffByWebKitsSettingIsSaid) {
  auto launcher = start(LAUNCHER_PROGRAM, 1, {}, {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}});
  ASSERT_FALSE(window_of(launcher).empty()) << read_file(err(1));
  std::string sandbox;
  ASSERT_TRUE(wait_until([&] { return !(sandbox = web_process_sandbox(launcher.id())).empty(); })) << read_file(err(1));
  EXPECT_EQ(sandbox, "off");
  terminate_and_expect_zero(launcher);
  EXPECT_NE(
      read_file(err(1)).find(std::string(without_web_sandbox) + "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set\n"),
      std::string::npos)
      << read_file(err(1));
}

}  // namespace
}  // namespace launcher::desktop::window_test
