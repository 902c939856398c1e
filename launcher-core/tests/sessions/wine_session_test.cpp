// Sessions through the real Wine: the tests' own Windows program (built with mingw), "wine" found on
// PATH, a prefix of each test's own, under an X server of the test's own with a window manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include "emulators/registration/emulator_registration_internal.hpp"
#include "session_manager_fixture.hpp"
#include "sessions/session_close.hpp"
#include "support/wine_prefix.hpp"
#include "x_server.hpp"

namespace launcher {
namespace {

using namespace session_fixture;

class WineSessionTest : public SessionManagerTest {
 protected:
  void SetUp() override { emulator_program = WINDOWS_TEST_PROGRAM; }

  // The program's window writes "open" there, then how it closed.
  fs::path window() const { return folder.path() / "window"; }

  // Launches the game with the program's window, `first` before it, and waits until the window is open.
  Session launch_window(const std::shared_ptr<SessionManager>& manager, std::vector<std::string> first = {}) {
    fs::remove(window());
    emulator_arguments = std::move(first);
    emulator_arguments.insert(emulator_arguments.end(), {"--window", window().string()});
    auto launched = session::launch_session(manager, game_one, "snes");
    EXPECT_TRUE(launched) << launched.error().display();
    EXPECT_TRUE(eventually([&] { return read_file(window()) == "open\n"; }, std::chrono::seconds(60)));
    return launched.value_or(Session{});
  }

  std::string row(const Session& session) const {
    return library
        .sql("SELECT status||'|'||COALESCE(exit_code,'')||'|'||COALESCE(error_json,'') FROM play_sessions WHERE id='" +
             session.id + "'")
        .at(0);
  }

  // The command lines of the Wine processes of the test's prefix: its server, Wine's services and the
  // Windows programs, all running Wine's own executables with the prefix in their environment.
  static std::multiset<std::string> wine_processes() {
    const std::string prefix = std::string("WINEPREFIX=") + std::getenv("WINEPREFIX") + '\0';
    std::multiset<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code gone;
      const auto executable = fs::read_symlink(entry.path() / "exe", gone).filename().string();
      if (gone || !executable.starts_with("wine") || !read_file(entry.path() / "environ").contains(prefix)) continue;
      auto command_line = read_file(entry.path() / "cmdline");
      std::replace(command_line.begin(), command_line.end(), '\0', ' ');
      command_line.erase(command_line.find_last_not_of(' ') + 1);  // Wine pads the Windows command line
      if (!command_line.empty()) found.insert(command_line);
    }
    return found;
  }

  // The prefix's Wine processes once Wine has stopped starting them: the same in two readings in a row.
  static std::multiset<std::string> settled_wine_processes() {
    std::multiset<std::string> last = wine_processes();
    EXPECT_TRUE(eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          auto now = wine_processes();
          const bool same = now == last;
          last = std::move(now);
          return same;
        },
        std::chrono::seconds(60)));
    return last;
  }

  XServer x{true};
  test::WinePrefix wine{folder.path() / "wine"};
};

// The first Windows program of a new prefix: Wine makes the prefix first, and the probe's 5 seconds count
// the program's own answer only, here 3 of them.
TEST_F(WineSessionTest, TheVersionProbeAnswersInANewPrefix) {
  const test::ScopedEnv slow_answer("WINDOWS_TEST_PROGRAM_OPTIONS", "--sleep\n3000");
  const auto output = emulator::capture_version_output(WINDOWS_TEST_PROGRAM);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_TRUE(emulator::scan_version_output(*output, "1.0")) << *output;
}

// "session_stop" closes the window politely; the session ends "stopped" with the program's own exit code
// and no error, although a Windows child it started keeps its output open; the game is free at once.
TEST_F(WineSessionTest, AStoppedGameEndsCleanAndIsFreeAtOnce) {
  installs.installed(game_one);
  auto manager = start();
  const Session first = launch_window(manager, {"--linger", "30000"});
  const auto stopped = session::stop_session(*manager, first.id);
  EXPECT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(read_file(window()), "closed politely\n");
  EXPECT_EQ(row(first), "stopped|0|");
  EXPECT_TRUE(read_file(data() / "logs" / "sessions" / first.id / "stdout.log")
                  .ends_with("[Launcher: captura encerrada com canais ainda abertos]\n"));

  const Session again = launch_window(manager);
  EXPECT_TRUE(session::stop_session(*manager, again.id));
  EXPECT_EQ(row(again), "stopped|0|");
}

TEST_F(WineSessionTest, AGameThatClosesItselfEndsExitedAndIsFreeAtOnce) {
  installs.installed(game_one);
  auto manager = start();
  const Session first = launch_window(manager, {"--linger", "30000", "--quit-after", "1000"});
  ASSERT_TRUE(eventually([&] { return session::running_sessions(*manager).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_file(window()), "closed by itself\n");
  EXPECT_EQ(row(first), "exited|0|");

  const Session again = launch_window(manager);
  EXPECT_TRUE(session::stop_session(*manager, again.id));
}

// The emulator outlives its killed supervisor: the game is refused, saying that it is still open, for as
// long as the emulator runs, and free the moment it has ended, though Wine's processes live on.
TEST_F(WineSessionTest, AKilledSupervisorsGameIsFreeTheMomentItsEmulatorEnds) {
  installs.installed(game_one);
  auto manager = start();
  const Session first = launch_window(manager, {"--linger", "30000"});
  // The supervisor is the test's child with the switch, the emulator the supervisor's child that runs the
  // program (Wine shows the Windows command line).
  const auto without = [](const char* text) {
    return [text](pid_t pid) { return !read_file("/proc/" + std::to_string(pid) + "/cmdline").contains(text); };
  };
  std::vector<pid_t> supervisors = children_of(::getpid());
  std::erase_if(supervisors, without("--launcher-session-supervisor"));
  ASSERT_EQ(supervisors.size(), 1u);
  std::vector<pid_t> emulators = children_of(supervisors[0]);
  std::erase_if(emulators, without("windows-test-program.exe"));
  ASSERT_EQ(emulators.size(), 1u);
  const pid_t emulator = emulators[0];
  ASSERT_EQ(::kill(supervisors[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return session::running_sessions(*manager).empty(); }));

  const auto refused = session::launch_session(manager, game_one, "snes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INSTALLATION_BUSY");
  EXPECT_EQ(refused.error().message,
            "Este jogo ainda está aberto no emulador de uma sessão anterior. Feche o emulador antes de jogar de novo.");

  ASSERT_TRUE(session::request_window_close(emulator));
  ASSERT_TRUE(eventually([&] { return process_gone(emulator); }));
  EXPECT_EQ(read_file(window()), "closed politely\n");
  const Session again = launch_window(manager);
  EXPECT_TRUE(session::stop_session(*manager, again.id));
  EXPECT_EQ(row(again), "stopped|0|");
  EXPECT_EQ(row(first), "failed||" + json::write(session_supervisor::supervisor_error()).value());
}

// Beside another Windows program that keeps the prefix's Wine server running, as the user's own would,
// plays in a row start no Wine process but their own: each ends with the prefix as it found it.
TEST_F(WineSessionTest, PlaysBesideAnotherWindowsProgramLeaveWinesProcessesAsTheyWere) {
  installs.installed(game_one);
  const fs::path other_window = folder.path() / "other-window";
  os::ProcessCommand other;
  other.program = "wine";
  other.arguments = {WINDOWS_TEST_PROGRAM, "--window", other_window.string()};
  other.input = other.output = other.error = os::Stdio::null;
  auto other_program = os::Process::spawn(other);
  ASSERT_TRUE(other_program);
  ASSERT_TRUE(eventually([&] { return read_file(other_window) == "open\n"; }, std::chrono::seconds(60)));
  const auto before = settled_wine_processes();

  auto manager = start();
  for (int play = 0; play < 3; ++play) {
    SCOPED_TRACE(play);
    const Session session = launch_window(manager);
    const auto stopped = session::stop_session(*manager, session.id);
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(row(session), "stopped|0|");
    std::multiset<std::string> now;
    EXPECT_TRUE(eventually([&] { return (now = wine_processes()) == before; }));
    EXPECT_EQ(now, before);
  }
}

}  // namespace
}  // namespace launcher
