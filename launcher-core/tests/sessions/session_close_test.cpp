// Closing an emulator under a real X server (Xvfb, with and without a window manager), without one, and
// the ownership of its process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>

#include "os/process.hpp"
#include "session_fixture.hpp"
#include "sessions/owned_process.hpp"
#include "sessions/session_close.hpp"
#include "support/temp_folder.hpp"
#include "x_server.hpp"

namespace launcher {
namespace {

using namespace session_fixture;
using std::chrono::milliseconds;

// Sets just the two fields that these tests vary: a Wii game gets a second close request, a Wii
// configuration session does not.
Session session_of(const std::string& profile, const std::string& purpose) {
  Session session;
  session.profile_id = profile;
  session.purpose = purpose;
  return session;
}

// Owns one running fake emulator. The value() call throws if the start fails, so a test never goes
// on without a process.
struct Emulator {
  explicit Emulator(std::vector<std::string> arguments)
      : process(owned_process::spawn_owned(fake_emulator(std::move(arguments))).value()) {}
  OwnedProcess process;
};

// Starts the fake emulator with a window and waits until the window is mapped.
Emulator with_window(const std::string& option, const fs::path& file) {
  Emulator emulator({option, file.string()});
  EXPECT_TRUE(eventually([&] { return read_file(file) == "open\n"; }));
  std::this_thread::sleep_for(milliseconds(300));  // a window manager reparents it meanwhile
  return emulator;
}

// Shortened waits for the tests that do not measure the real ones. The first, 1500 ms, is what the
// forced close below is timed against.
const session::CloseGrace short_grace{milliseconds(1500), milliseconds(700)};

// The parameter says whether the X server runs with a window manager; Bool() runs each test both
// ways.
class SessionCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(SessionCloseTest, APoliteCloseEndsWithTheEmulatorsOwnStatus) {
  XServer x(GetParam());
  TempFolder folder{"launcher-sessions"};
  auto emulator = with_window("--window", folder.path() / "window");
  auto closed = session::close_session_process(emulator.process, session_of("nds", "game"), short_grace);
  ASSERT_TRUE(closed);
  // ExitStatus holds the exit code first and the ending signal second. Code 0 with no signal, and
  // the text the emulator wrote, show that it closed by itself.
  EXPECT_EQ(closed->status, (os::ExitStatus{0, std::nullopt}));
  EXPECT_FALSE(closed->warning);
  EXPECT_EQ(read_file(folder.path() / "window"), "closed politely\n");
}

TEST_P(SessionCloseTest, AnIgnoredRequestIsForcedAfterTheGrace) {
  XServer x(GetParam());
  TempFolder folder{"launcher-sessions"};
  auto emulator = with_window("--stubborn-window", folder.path() / "window");
  const auto start = std::chrono::steady_clock::now();
  auto closed = session::close_session_process(emulator.process, session_of("gamecube", "game"), short_grace);
  ASSERT_TRUE(closed);
  // Slightly under the 1500 ms grace, so a kill that comes early fails here.
  EXPECT_GT(seconds_since(start), 1.4);
  EXPECT_EQ(closed->status, (os::ExitStatus{std::nullopt, SIGKILL}));
  ASSERT_TRUE(closed->warning);
  EXPECT_EQ(closed->warning->code, "SESSION_FORCED");
  // The stubborn window writes the number of close requests it has received, here a single one.
  EXPECT_EQ(read_file(folder.path() / "window"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, SessionCloseTest, ::testing::Bool());

TEST(SessionClose, AWiiGameGetsASecondRequestAndIsForcedAtTheRealDeadline) {
  XServer x(true);
  TempFolder folder{"launcher-sessions"};
  auto emulator = with_window("--stubborn-window", folder.path() / "window");
  const auto start = std::chrono::steady_clock::now();
  // The close blocks this thread until the process has ended, so another one watches the file for
  // the count to reach 2. The bounds put the second request about five seconds after the start,
  // and the force follows only after 9.9.
  std::thread watch([&] {
    EXPECT_TRUE(eventually([&] { return read_file(folder.path() / "window") == "2\n"; }, std::chrono::seconds(8)));
    const double second_request = seconds_since(start);
    EXPECT_GT(second_request, 4.8);
    EXPECT_LT(second_request, 6.0);
  });
  // No grace is passed, so the real waits apply.
  auto closed = session::close_session_process(emulator.process, session_of("wii", "game"));
  watch.join();
  ASSERT_TRUE(closed);
  EXPECT_GT(seconds_since(start), 9.9);
  ASSERT_TRUE(closed->warning);
  EXPECT_EQ(closed->warning->code, "SESSION_FORCED");
}

TEST(SessionClose, OneRequestForWiiConfigurationAndWindowlessProcessesAreForced) {
  XServer x(false);
  TempFolder folder{"launcher-sessions"};
  auto stubborn = with_window("--stubborn-window", folder.path() / "window");
  auto closed = session::close_session_process(stubborn.process, session_of("wii", "configuration"), short_grace);
  ASSERT_TRUE(closed && closed->warning);
  EXPECT_EQ(closed->warning->code, "SESSION_FORCED");
  EXPECT_EQ(read_file(folder.path() / "window"), "1\n");

  // This process has no window to ask, so even a Wii game ends by SIGKILL with the warning.
  Emulator windowless({"--wait"});
  closed = session::close_session_process(windowless.process, session_of("wii", "game"), short_grace);
  ASSERT_TRUE(closed && closed->warning);
  EXPECT_EQ(closed->warning->code, "SESSION_FORCED");
  EXPECT_EQ(closed->status, (os::ExitStatus{std::nullopt, SIGKILL}));
}

TEST(SessionClose, AnEndedProcessIsReportedAndWithoutADisplayTheRequestIsSigterm) {
  ::unsetenv("DISPLAY");
  Emulator ended({"--exit", "3"});
  // Waiting first makes sure that the process has ended before the close begins, so its own code 3
  // must come back instead of a forced end.
  ASSERT_TRUE(owned_process::wait_for_exit(ended.process, runtime::StopSignal{}));
  auto closed = session::close_session_process(ended.process, session_of("nds", "game"), short_grace);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, (os::ExitStatus{3, std::nullopt}));
  EXPECT_FALSE(closed->warning);

  Emulator waiting({"--wait"});
  closed = session::close_session_process(waiting.process, session_of("nds", "game"), short_grace);
  ASSERT_TRUE(closed);
  // SIGTERM stands in for the window request when there is no display. The process ends on it
  // within the grace, so there is no warning, unlike a SIGKILL.
  EXPECT_EQ(closed->status, (os::ExitStatus{std::nullopt, SIGTERM}));
  EXPECT_FALSE(closed->warning);
}

TEST(OwnedProcess, ADroppedHandleLeavesNoProcessAndNoZombie) {
  pid_t pid = 0;
  {
    // Ignoring SIGTERM makes sure that dropping the handle needs more than a polite signal to end
    // the process.
    Emulator emulator({"--ignore-term", "--wait"});
    pid = emulator.process.id();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Signal 0 only asks whether the pid exists, and a zombie still counts as existing. ESRCH
  // therefore shows that the process was reaped as well as ended.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(OwnedProcess, AWindowsProgramStartsThroughThePeRunner) {
  TempFolder folder{"launcher-sessions"};
  const fs::path program = folder.path() / "emulator.exe";
  std::ofstream(program, std::ios::binary) << "MZ\x90\x00 not a real header";
  os::ProcessCommand command;
  command.program = program;
  command.arguments = {"--report", (folder.path() / "report").string()};

  // The fake emulator plays the runner here, so its report shows the command line a runner gets:
  // itself, the program, then the command's own arguments. The optional lets the loop below
  // replace the setting.
  std::optional<test::ScopedEnv> runner(std::in_place, "LAUNCHER_PE_RUNNER", FAKE_EMULATOR);
  auto started = owned_process::spawn_owned(command);
  ASSERT_TRUE(started);
  EXPECT_EQ(owned_process::wait_for_exit(*started, runtime::StopSignal{}).value(), (os::ExitStatus{0, std::nullopt}));
  const std::string report = read_file(folder.path() / "report");
  EXPECT_NE(report.find("arg=" + std::string(FAKE_EMULATOR) + "\narg=" + program.string() + "\narg=--report\n"),
            std::string::npos)
      << report;

  for (const char* unusable : {"", "no-such-runner-program"}) {
    runner.emplace("LAUNCHER_PE_RUNNER", unusable);
    const auto refused = owned_process::spawn_owned(command);
    ASSERT_FALSE(refused);
    // An unusable runner is refused by spawn_owned itself, so no process starts only to fail
    // later.
    EXPECT_EQ(refused.error().code, codes::PE_RUNNER_MISSING);
  }
}

}  // namespace
}  // namespace launcher
