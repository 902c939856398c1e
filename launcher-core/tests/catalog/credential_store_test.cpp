// The operating system's credential store against a real Secret Service: a keyring daemon on a
// D-Bus session of its own, in a child process, so that the user's own keyring is never touched and
// the store's once-per-process connection is made fresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "catalog/access.hpp"
#include "os/process.hpp"
#include "os/self_exe.hpp"
#include "support/temp_folder.hpp"

namespace launcher::access {
namespace {

constexpr char inside_session[] = "LAUNCHER_KEYRING_SESSION";

// What runs inside the session: the system store, as the catalog access uses it.
void store_reads_and_deletes() {
  const auto store = system_credential_store();
  const std::string account(64, 'a'), other(64, 'b');
  EXPECT_EQ(store->get(account).value(), std::nullopt);
  ASSERT_TRUE(store->set(account, "kvl_primeiro"));
  ASSERT_TRUE(store->set(other, "kvl_outro"));
  EXPECT_EQ(store->get(account).value(), "kvl_primeiro");
  ASSERT_TRUE(store->set(account, "kvl_segundo"));
  EXPECT_EQ(store->get(account).value(), "kvl_segundo");
  ASSERT_TRUE(store->remove(account));
  EXPECT_EQ(store->get(account).value(), std::nullopt);
  EXPECT_TRUE(store->remove(account)) << "removing a missing entry must succeed";
  EXPECT_EQ(store->get(other).value(), "kvl_outro") << "another account's entry was touched";
}

// Starts the keyring (unlocked with a password of its own, so that no prompt is needed), then this
// test again inside the session. Exit 77: no keyring could start.
constexpr char session_script[] =
    "printf launcher | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
    "exec \"$0\" --gtest_filter=SystemCredentialStore.* >\"$1/log\" 2>&1";

TEST(SystemCredentialStore, StoresReadsAndDeletesInAKeyring) {
  if (getenv(inside_session) != nullptr) return store_reads_and_deletes();

  const test::TempFolder folder("launcher-keyring");
  const std::filesystem::path& home = folder.path();
  ASSERT_EQ(::mkdir((home / "run").c_str(), 0700), 0);
  os::ProcessCommand command;
  command.program = "dbus-run-session";
  command.arguments = {"--", "sh", "-c", session_script, os::self_exe_path().value().string(), home.string()};
  command.environment = {{"HOME", home.string()},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_RUNTIME_DIR", (home / "run").string()},
                         {inside_session, "1"}};
  command.input = command.output = command.error = os::Stdio::null;
  auto session = os::Process::spawn(command);
  if (!session) {
    GTEST_SKIP() << "no keyring can start here: dbus-run-session cannot be run (" << session.error().message() << ")";
  }
  // A safety net against a keyring that hangs, not a timing assertion.
  const auto status = session->wait(runtime::StopSignal{}, runtime::Clock::now() + std::chrono::minutes(2));
  std::stringstream log;
  log << std::ifstream(home / "log").rdbuf();
  ASSERT_TRUE(status && *status) << "the keyring session did not end";
  if ((*status)->code == 77) GTEST_SKIP() << "no keyring can start here: gnome-keyring-daemon failed to unlock";
  EXPECT_EQ((*status)->code, 0) << log.str();
}

}  // namespace
}  // namespace launcher::access
