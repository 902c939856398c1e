// The real supervisor, driven over its pipes byte for byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "emulators/storage/emulator_storage.hpp"
#include "install/install.hpp"
#include "sessions/session.hpp"
#include "sessions/session_internal.hpp"
#include "sessions/session_supervisor_internal.hpp"
#include "supervisor_driver.hpp"
#include "support/file_modes.hpp"
#include "support/install_fixture.hpp"

namespace launcher {
namespace {

using namespace session_fixture;

// Plays the owner's side of a session against a real supervisor process. The owner sends a lease
// line, waits for Ready, stores the running row, sends the request line and waits for Spawned;
// from then on a stop byte, a closed input or the emulator's own end finishes the session.
// Outcomes are checked in the Finished event, the play_sessions row, the log files and the
// supervisor's exit status. Locks are checked from outside, by taking them again or by leasing
// from a second supervisor.
const std::string game_one = "00000000-0000-4000-8000-000000000001";
const std::string game_two = "00000000-0000-4000-8000-000000000002";

// Each test gets its own library, database and scratch folder, so sessions, rows and locks do not
// carry over between tests.
class SupervisorTest : public ::testing::Test {
 protected:
  // Without an X display the polite close is SIGTERM, which the fake emulator obeys unless told not to.
  void SetUp() override { ::unsetenv("DISPLAY"); }

  fs::path database() const { return library.store().path; }
  // The folder that holds the database also holds the logs and is the one the game and emulator
  // locks are taken for.
  fs::path data() const { return database().parent_path(); }
  // A lease without a game stands for a configuration session of the profile.
  SupervisorLeaseRequest lease(std::optional<std::string> game, const std::string& profile) const {
    return {database(), std::move(game), profile};
  }

  // Leases, inserts the running row and sends the request; returns the session as sent.
  Session start(SupervisorDriver& supervisor, std::optional<std::string> game, const std::string& profile,
                const std::vector<std::string>& emulator_arguments) {
    supervisor.send_line(lease(game, profile));
    EXPECT_TRUE(std::holds_alternative<SupervisorReady>(supervisor.next()));
    Session session = new_session(game, profile, data());
    // The row goes in after Ready, so a refused lease leaves none behind, and before the request,
    // so it exists by the time the supervisor records an outcome.
    EXPECT_TRUE(session::insert_running_session(database(), session));
    // Game, profile and database repeat those of the lease; the supervisor refuses a request that
    // differs.
    supervisor.send_line(
        SupervisorRequest{emulator_launch(profile, emulator_arguments, folder.path()), session, database()});
    EXPECT_TRUE(std::holds_alternative<SupervisorSpawned>(supervisor.next()));
    return session;
  }

  Session finished(SupervisorDriver& supervisor) {
    auto event = supervisor.next();
    EXPECT_TRUE(std::holds_alternative<SupervisorFinished>(event));
    // get_if keeps a wrong event a failed expectation with an empty session, where std::get would
    // throw.
    auto* finished = std::get_if<SupervisorFinished>(&event);
    return finished ? finished->session : Session{};
  }

  install_fixture::InstallLibrary installs;
  // Refers into installs, which therefore has to be declared first.
  download_fixture::Library& library = installs.library;
  TempFolder folder{"launcher-sessions"};
};

TEST_F(SupervisorTest, TheWholeExchangeEndsWithTheStoredRecord) {
  // The session's logs are the user's alone, whatever umask the supervisor inherits.
  const file_modes::ScopedUmask permissive(0);
  auto supervisor = SupervisorDriver::of(data());
  const fs::path report = folder.path() / "report";
  Session sent = start(supervisor, std::nullopt, "nds",
                       {"--report", report.string(), "--stdout", "5", "--stderr", "3", "--exit", "0"});
  Session ended = finished(supervisor);
  // Finished is the last thing written: nothing may follow it before the output closes.
  EXPECT_EQ(supervisor.rest(), "");
  EXPECT_EQ(supervisor.wait(), (os::ExitStatus{0, std::nullopt}));

  EXPECT_EQ(ended.status, "exited");
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(ended.error);
  ASSERT_TRUE(ended.ended_at);
  EXPECT_TRUE(ended.ended_at->ends_with("+00:00"));
  // Status, exit code and end time are the fields the supervisor fills in here. Copying them over
  // lets one comparison check that the rest came back as sent.
  sent.status = ended.status;
  sent.exit_code = ended.exit_code;
  sent.ended_at = ended.ended_at;
  EXPECT_EQ(ended, sent);
  EXPECT_EQ(library.sql("SELECT status,exit_code,exit_signal,ended_at,error_json FROM play_sessions"),
            (download_fixture::Rows{"exited|0|NULL|" + *ended.ended_at + "|NULL"}));

  const fs::path logs = data() / "logs" / "sessions" / sent.id;
  // Five and three bytes, as asked for with --stdout 5 and --stderr 3, each in its own file.
  EXPECT_EQ(read_file(logs / "stdout.log"), "xxxxx");
  EXPECT_EQ(read_file(logs / "stderr.log"), "xxx");
  // With a umask of 0 nothing trims the modes, so 0700 and 0600 must be asked for when the folders
  // and files are made.
  for (const auto& entry : fs::recursive_directory_iterator(data() / "logs")) {
    EXPECT_EQ(file_modes::mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  // The recursive iterator does not yield its starting folder, so that one is checked separately.
  EXPECT_EQ(file_modes::mode_of(data() / "logs"), 0700u);
  const std::string reported = read_file(report);
  EXPECT_NE(reported.find("env=LAUNCHER_TEST_MARK=marked\n"), std::string::npos);
  EXPECT_NE(reported.find("cwd=" + folder.path().string() + "\n"), std::string::npos);
  // The lock can be taken again once the supervisor has exited; the "nds" profile is the one that
  // holds melonDS's data folder.
  EXPECT_TRUE(
      emulator_storage::lock_data_directory(data(), emulator::EmulatorKind::melonDs, PackageTarget::windowsX64));
}

TEST_F(SupervisorTest, ACommandLineOfAnotherLengthIsOneErrorLine) {
  // One command line lacks the data folder and the other has an argument too many. Both end with a
  // single error event and exit code 1.
  for (auto arguments : {std::vector<std::string>{session_supervisor::supervisor_switch},
                         std::vector<std::string>{session_supervisor::supervisor_switch, data().string(), "extra"}}) {
    SupervisorDriver supervisor(arguments);
    EXPECT_EQ(supervisor.next_error(), "SESSION_SUPERVISOR");
    EXPECT_EQ(supervisor.rest(), "");
    EXPECT_EQ(supervisor.wait(), (os::ExitStatus{1, std::nullopt}));
  }
}

TEST_F(SupervisorTest, InputClosedBeforeTheLeaseOrAfterReadyEndsSilently) {
  auto before = SupervisorDriver::of(data());
  // Closing the input before a lease is an ordinary end: no event and exit code 0.
  before.close_input();
  EXPECT_EQ(before.rest(), "");
  EXPECT_EQ(before.wait(), (os::ExitStatus{0, std::nullopt}));

  // A lease that names a game gets Ready only if the game is installed.
  installs.installed(game_one);
  auto after = SupervisorDriver::of(data());
  after.send_line(lease(game_one, "snes"));
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(after.next()));
  auto standalone = SupervisorDriver::of(data());
  standalone.send_line(lease(std::nullopt, "nds"));
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(standalone.next()));
  // Both supervisors have reported Ready by now, so the game lock and the emulator lock are both
  // held when the inputs close.
  after.close_input();
  standalone.close_input();
  EXPECT_EQ(after.rest() + standalone.rest(), "");
  EXPECT_EQ(after.wait(), (os::ExitStatus{0, std::nullopt}));
  EXPECT_EQ(standalone.wait(), (os::ExitStatus{0, std::nullopt}));
  // Taken only after both waits, since a supervisor still shutting down could hold its lock.
  EXPECT_TRUE(install::lock_game(data(), game_one));
  EXPECT_TRUE(
      emulator_storage::lock_data_directory(data(), emulator::EmulatorKind::melonDs, PackageTarget::windowsX64));
}

TEST_F(SupervisorTest, TheLeaseLineLimitCountsItsNewline) {
  // The padding depends on the JSON's length. If it took 100 bytes, 65,435 spaces would bring it
  // to 65,535 and the newline to 65,536, the longest line accepted; the second supervisor gets one
  // space more.
  const std::string json = json::write(lease(std::nullopt, "snes")).value();
  auto longest = SupervisorDriver::of(data());
  longest.send(json + std::string(65535 - json.size(), ' ') + "\n");
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(longest.next()));
  // The first supervisor is still running. "snes" takes no emulator lock, so the refusal can only
  // concern the line's length.
  auto too_long = SupervisorDriver::of(data());
  too_long.send(json + std::string(65536 - json.size(), ' ') + "\n");
  EXPECT_EQ(too_long.next_error(), "SESSION_SUPERVISOR");
  EXPECT_EQ(too_long.wait(), (os::ExitStatus{1, std::nullopt}));
}

TEST_F(SupervisorTest, SessionLocksAreTakenBeforeReady) {
  // A held game lock refuses the game before its library is opened; a configuration session of the same
  // console does not care.
  auto game_lock = install::lock_game(data(), game_one);
  ASSERT_TRUE(game_lock);
  auto busy = SupervisorDriver::of(data());
  // The database path lies in a folder that does not exist. Opening the library first would create
  // it or fail with another code.
  busy.send_line(SupervisorLeaseRequest{folder.path() / "new" / "library.sqlite", game_one, "snes"});
  EXPECT_EQ(busy.next_error(), "INSTALLATION_BUSY");
  EXPECT_FALSE(fs::exists(folder.path() / "new"));
  auto configuration = SupervisorDriver::of(data());
  configuration.send_line(lease(std::nullopt, "snes"));
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(configuration.next()));

  // A standalone emulator's data folder is one session's at a time; RetroArch and PPSSPP take no lock.
  auto first = SupervisorDriver::of(data());
  first.send_line(lease(std::nullopt, "nds"));
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(first.next()));
  auto second = SupervisorDriver::of(data());
  second.send_line(lease(std::nullopt, "nds"));
  EXPECT_EQ(second.next_error(), "EMULATOR_RUNNING");
  for (const char* profile : {"snes", "psp"}) {
    auto again = SupervisorDriver::of(data());
    // The configuration session above still runs, so for "snes" this is a second session at the
    // same time.
    again.send_line(lease(std::nullopt, profile));
    EXPECT_TRUE(std::holds_alternative<SupervisorReady>(again.next())) << profile;
  }
  auto uninstalled = SupervisorDriver::of(data());
  // Nobody holds this game's lock, so the refusal comes from the missing installation.
  uninstalled.send_line(lease(game_two, "snes"));
  EXPECT_EQ(uninstalled.next_error(), "GAME_NOT_INSTALLED");
}

TEST_F(SupervisorTest, ARequestThatDoesNotMatchTheLeaseIsRefusedBeforeAnyLog) {
  struct Case {
    const char* name;
    // Spoils one field of a request that otherwise matches the lease, so the refusal can be put
    // down to that field.
    std::function<void(SupervisorRequest&)> change;
  };
  // The purpose is compared exactly: "Configuration" is refused where "configuration" passes. The
  // database must be the leased file, not just one in the same folder.
  const Case cases[] = {
      {"game purpose without a game", [](SupervisorRequest& r) { r.session.purpose = "game"; }},
      {"a game id", [](SupervisorRequest& r) { r.session.game_id = game_one; }},
      {"session profile", [](SupervisorRequest& r) { r.session.profile_id = "gba"; }},
      {"command profile", [](SupervisorRequest& r) { r.command.profile_id = "gba"; }},
      {"purpose text", [](SupervisorRequest& r) { r.session.purpose = "Configuration"; }},
      {"database", [](SupervisorRequest& r) { r.database = r.database.parent_path() / "other.sqlite"; }},
      {"id", [](SupervisorRequest& r) { r.session.id = "not-a-uuid"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto supervisor = SupervisorDriver::of(data());
    supervisor.send_line(lease(std::nullopt, "snes"));
    EXPECT_TRUE(std::holds_alternative<SupervisorReady>(supervisor.next()));
    SupervisorRequest request{emulator_launch("snes", {"--exit", "0"}, folder.path()),
                              new_session(std::nullopt, "snes", data()), database()};
    c.change(request);
    supervisor.send_line(request);
    EXPECT_EQ(supervisor.next_error(), "SESSION_SUPERVISOR");
    EXPECT_EQ(supervisor.wait(), (os::ExitStatus{1, std::nullopt}));
    // The cases share one data folder, so a log folder made by one of them would fail the later
    // ones too.
    EXPECT_FALSE(fs::exists(data() / "logs"));
  }
}

TEST_F(SupervisorTest, TheStopByteStopsAnythingElseMeansTheOwnerIsLost) {
  auto stopped = SupervisorDriver::of(data());
  // With --wait the emulator runs until something ends it, so the outcome comes from the stop and
  // not from its own exit.
  start(stopped, std::nullopt, "nds", {"--wait"});
  stopped.send("S");
  Session ended = finished(stopped);
  EXPECT_EQ(ended.status, "stopped");
  // DISPLAY is unset, so the polite close is SIGTERM; a requested stop that ends by it carries no
  // error.
  EXPECT_EQ(ended.exit_signal, SIGTERM);
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(stopped.wait(), (os::ExitStatus{0, std::nullopt}));

  // A lowercase letter, a newline and a bare end of input all count as a lost owner; the stop byte
  // is exactly "S".
  for (const char* lost : {"s", "\n", ""}) {
    SCOPED_TRACE(std::string("byte ") + lost);
    auto supervisor = SupervisorDriver::of(data());
    Session session = start(supervisor, std::nullopt, "nds", {"--wait"});
    // The empty case sends nothing, so the supervisor sees the close alone.
    if (*lost) supervisor.send(lost);
    supervisor.close_input();
    // With the owner gone no Finished event is written, which is why the outcome is read from the
    // row.
    EXPECT_EQ(supervisor.rest(), "");
    EXPECT_EQ(supervisor.wait(), (os::ExitStatus{0, std::nullopt}));
    EXPECT_EQ(
        library.sql("SELECT status,json_extract(error_json,'$.code') FROM play_sessions WHERE id='" + session.id + "'"),
        (download_fixture::Rows{"stopped|SESSION_OWNER_LOST"}));
  }
}

TEST_F(SupervisorTest, AnEmulatorEndedByASignalFails) {
  auto supervisor = SupervisorDriver::of(data());
  // No stop was requested, so death by a signal is a failure here, whereas SIGTERM after a stop
  // byte gives "stopped".
  start(supervisor, std::nullopt, "nds", {"--signal", "11"});
  Session ended = finished(supervisor);
  EXPECT_EQ(ended.status, "failed");
  // A process ended by a signal has no exit code, so the two fields are never both set here.
  EXPECT_EQ(ended.exit_code, std::nullopt);
  EXPECT_EQ(ended.exit_signal, 11);
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->code, "SESSION_EXIT_SIGNAL");
}

TEST_F(SupervisorTest, AForcedCloseOutranksALogLeftOpen) {
  auto supervisor = SupervisorDriver::of(data());
  const fs::path ready = folder.path() / "ready";
  start(supervisor, std::nullopt, "nds",
        {"--ignore-term", "--grandchild", "30000", "--report", ready.string(), "--wait"});
  // The report shows that the emulator has got through its start. A stop sent earlier could reach
  // it before it ignores SIGTERM, and the close would then not be forced.
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  supervisor.send("S");
  Session ended = finished(supervisor);
  EXPECT_EQ(ended.status, "stoppedForcefully");
  ASSERT_TRUE(ended.error);
  // The session has room for one error, and the forced close takes it; the log left open shows
  // only as the marker at the end of stdout.log.
  EXPECT_EQ(ended.error->code, "SESSION_FORCED");
  EXPECT_TRUE(read_file(data() / "logs" / "sessions" / ended.id / "stdout.log")
                  .ends_with("[Launcher: captura encerrada com canais ainda abertos]\n"));
}

// Once the emulator has ended, output that only a process it started still holds is cut off with the
// marker, and the outcome stays the emulator's own: stopped, or exited with its code.
TEST_F(SupervisorTest, OutputHeldPastTheEmulatorsEndIsCutOffWithoutAnError) {
  // The outcome reads status|exit code|signal, with an empty part for a missing value:
  // "stopped||15" is a stop by SIGTERM without an exit code, "exited|0|" a normal end with code 0.
  const struct {
    const char* name;
    std::vector<std::string> last;  // after the grandchild's start
    std::string stop;               // sent once the emulator runs
    std::string outcome;
  } cases[] = {{"stopped", {"--wait"}, "S", "stopped||15"}, {"exited", {"--exit", "0"}, "", "exited|0|"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ready = folder.path() / (std::string(c.name) + ".ready");
    std::vector<std::string> arguments{"--grandchild", "15000", "--report", ready.string()};
    arguments.insert(arguments.end(), c.last.begin(), c.last.end());
    auto supervisor = SupervisorDriver::of(data());
    start(supervisor, std::nullopt, "nds", arguments);
    // Waits for the pid itself, because the file can exist before its content is written.
    ASSERT_TRUE(eventually([&] { return reported_pid(ready) > 0; }));
    // Sends nothing in the "exited" case, where the emulator ends by itself.
    supervisor.send(c.stop);
    const Session ended = finished(supervisor);
    EXPECT_EQ(ended.status + "|" + (ended.exit_code ? std::to_string(*ended.exit_code) : "") + "|" +
                  (ended.exit_signal ? std::to_string(*ended.exit_signal) : ""),
              c.outcome);
    EXPECT_FALSE(ended.error) << ended.error->display();
    for (const char* log : {"stdout.log", "stderr.log"}) {
      // The emulator printed nothing, so the marker and the newline before it are the whole log.
      EXPECT_EQ(read_file(data() / "logs" / "sessions" / ended.id / log),
                "\n[Launcher: captura encerrada com canais ainda abertos]\n");
    }
  }
}

// Losing one owner closes that session only: no supervisor or emulator holds another session's pipes.
TEST_F(SupervisorTest, OwnerLossOfOneGameSessionLeavesTheOtherRunning) {
  installs.installed(game_one);
  installs.installed(game_two);
  auto lost = SupervisorDriver::of(data());
  auto kept = SupervisorDriver::of(data());
  const Session lost_session = start(lost, game_one, "snes", {"--wait"});
  start(kept, game_two, "snes", {"--wait"});
  // Had another process inherited the write end of this input, closing it here would not end the
  // stream, and the wait below would hang.
  lost.close_input();
  EXPECT_EQ(lost.wait(), (os::ExitStatus{0, std::nullopt}));
  EXPECT_EQ(library.sql("SELECT status,json_extract(error_json,'$.code') FROM play_sessions WHERE id='" +
                        lost_session.id + "'"),
            (download_fixture::Rows{"stopped|SESSION_OWNER_LOST"}));
  EXPECT_TRUE(install::lock_game(data(), game_one));
  // No exit status yet means the other supervisor is still running; the stop below then shows that
  // it still answers.
  EXPECT_EQ(kept.process().try_wait().value(), std::nullopt);
  kept.send("S");
  EXPECT_EQ(finished(kept).status, "stopped");
}

// Nothing ties the emulator to its supervisor: it outlives a SIGKILL of it, and the row stays open until the
// next start's recovery.
TEST_F(SupervisorTest, TheEmulatorOutlivesAKilledSupervisor) {
  auto supervisor = SupervisorDriver::of(data());
  const fs::path report = folder.path() / "report";
  const Session session = start(supervisor, std::nullopt, "nds", {"--report", report.string(), "--wait"});
  // The pid has to be known before the supervisor is killed, as it is the test's only handle on
  // the emulator afterwards.
  ASSERT_TRUE(eventually([&] { return read_file(report).find("pid=") != std::string::npos; }));
  const std::string reported = read_file(report);
  // The 4 skips "pid=", and atoi stops at the first character that is not a digit: "pid=1234\n"
  // gives 1234.
  const pid_t emulator = std::atoi(reported.substr(reported.find("pid=") + 4).c_str());
  ASSERT_TRUE(supervisor.process().kill_and_wait());
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(emulator, 0), 0);
  ::kill(emulator, SIGKILL);
  // SIGKILL left the supervisor no chance to record an end, so recovery closes the row, with the
  // time passed here as its end.
  ASSERT_TRUE(session::recover_interrupted_sessions(database(), "2026-03-01T11:00:00+00:00"));
  EXPECT_EQ(library.sql("SELECT status,ended_at FROM play_sessions WHERE id='" + session.id + "'"),
            (download_fixture::Rows{"interrupted|2026-03-01T11:00:00+00:00"}));
}

}  // namespace
}  // namespace launcher
