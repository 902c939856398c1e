// The session manager: launches with fake supervisors (shell scripts) and with the real one, stops, the
// monitor's end records and events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "session_manager_fixture.hpp"
#include "sessions/session.hpp"
#include "sessions/session_internal.hpp"
#include "sessions/session_manager.hpp"
#include "sessions/session_manager_internal.hpp"
#include "sessions/session_supervisor_internal.hpp"
#include "support/inherited_descriptors.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_folder.hpp"

namespace launcher {
namespace {

using namespace session_fixture;
using session::SessionManager;

// The emulator area's preparation: a game session runs the game's preparation, one without a game opens
// a standalone emulator.
TEST_F(SessionManagerTest, TheEmulatorPreparationTellsGameAndConfigurationSessionsApart) {
  // The fixture is not asked for its fake preparation here: this is the real emulator preparation,
  // called directly, so neither a manager nor a supervisor takes part.
  const session::LaunchPreparation emulator = session::emulator_launch_preparation();
  const std::string id = os::Uuid::random_v4().to_string();
  // Without a game the builder takes the standalone route, which refuses "nes" with a fixed
  // message. With a game id the same profile goes to the game lookup instead, and an id the
  // library does not hold gives GAME_NOT_FOUND. The two different refusals show which route was
  // taken.
  const auto integrated = emulator.build_command(configuration(), std::nullopt, "nes", id);
  ASSERT_FALSE(integrated);
  EXPECT_EQ(integrated.error().message, "Este perfil usa a preparação integrada do launcher.");
  const auto unknown = emulator.build_command(configuration(), "00000000-0000-4000-8000-000000000099", "nes", id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, codes::GAME_NOT_FOUND);
  EXPECT_TRUE(
      emulator.apply_launch_settings(folder.path(), emulator::EmulatorKind::melonDs, PackageTarget::windowsX64));
}

TEST_F(SessionManagerTest, AFakeSupervisorThatDoesNotAnswerReadyEndsTheLaunchAfterItHasEnded) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  // Each script first reads one line from the manager and then answers with something other than
  // "Ready". A well-formed "Error" passes its own code through; a wrong event, garbage, an
  // over-long line or the end of the output all become SESSION_SUPERVISOR. The trailing "cat"
  // keeps a script running until its input ends, so those cases also show that a failed launch
  // does not leave its process behind.
  const Case cases[] = {
      {"Spawned first", "read l; echo '{\"Spawned\":{\"pid\":1}}'; cat >/dev/null", "SESSION_SUPERVISOR"},
      {"an error", "read l; echo '{\"Error\":{\"error\":{\"code\":\"EMULATOR_RUNNING\",\"message\":\"m\"}}}'",
       "EMULATOR_RUNNING"},
      {"garbage", "read l; echo garbage; cat >/dev/null", "SESSION_SUPERVISOR"},
      {"an over-long line", "read l; head -c 70000 /dev/zero | tr '\\0' ' '; echo; cat >/dev/null",
       "SESSION_SUPERVISOR"},
      {"no line at all", "read l", "SESSION_SUPERVISOR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = start(script(c.body));
    const auto launched = session::launch_session(manager, std::nullopt, "nds");
    EXPECT_EQ(code_of(launched), c.code);
    EXPECT_TRUE(script_process_ended());
    // No row may remain, because the session is recorded only for a supervisor that has answered
    // "Ready"; compare AnErrorAfterTheRequestEndsTheRowFailed, where the row stays.
    EXPECT_EQ(row_count(), "0");
    EXPECT_TRUE(session::running_sessions(*manager).empty());
  }
}

TEST_F(SessionManagerTest, ASilentSupervisorIsGivenTenSecondsAndHasEndedWhenTheLaunchFails) {
  // The script takes its input and then neither writes nor exits, so neither an answer nor the end
  // of its output can finish the wait early; only the time limit can.
  auto manager = start(script("read l; cat >/dev/null"));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(session::launch_session(manager, game_one, "snes")), "SESSION_SUPERVISOR");
  // The clock is read before the launch, so the measured time includes starting the script. The
  // bound sits a little under ten seconds to leave room for small differences in timing, and there
  // is no upper bound.
  EXPECT_GT(seconds_since(begun), 9.9);
  EXPECT_TRUE(script_process_ended());
  EXPECT_EQ(row_count(), "0");
}

TEST_F(SessionManagerTest, TheSupervisorGetsExactlyTheSwitchAndTheDataRoot) {
  const fs::path arguments = folder.path() / "arguments";
  // The script writes its argument count and then each argument on a line of its own, before it
  // reads or answers. The "Error" that ends the launch comes last, so the file is complete by the
  // time launch_session returns.
  auto manager = start(script("printf '%s\\n' \"$#\" \"$@\" > " + arguments.string() +
                              "; read l; echo '{\"Error\":{\"error\":{\"code\":\"A\",\"message\":\"b\"}}}'"));
  EXPECT_EQ(code_of(session::launch_session(manager, game_one, "snes")), "A");
  EXPECT_EQ(read_file(arguments), "2\n--launcher-session-supervisor\n" + data().string() + "\n");
}

TEST_F(SessionManagerTest, AnErrorAfterTheRequestEndsTheRowFailed) {
  auto manager =
      start(script("read l; echo '\"Ready\"'; read r; echo "
                   "'{\"Error\":{\"error\":{\"code\":\"FILESYSTEM_ERROR\",\"message\":\"m\"}}}'"));
  EXPECT_EQ(code_of(session::launch_session(manager, std::nullopt, "nds")), "FILESYSTEM_ERROR");
  // The row is ended with the supervisor's error stored as JSON. Exit code and signal stay NULL,
  // since no emulator end was reported.
  EXPECT_EQ(library.sql("SELECT status,ended_at IS NOT NULL,exit_code,exit_signal,error_json FROM play_sessions"),
            (download_fixture::Rows{R"(failed|1|NULL|NULL|{"code":"FILESYSTEM_ERROR","message":"m"})"}));
  EXPECT_TRUE(session::running_sessions(*manager).empty());
}

TEST_F(SessionManagerTest, AFailingPreparationLeavesNoRowAndNoEntry) {
  // The fixture's preparation returns this error, so the launch fails although the game is
  // installed and the supervisor works.
  prepare_error = LauncherError{"GAME_NOT_INSTALLED", "Instale este jogo antes de jogar."};
  installs.installed(game_one);
  auto manager = start();
  EXPECT_EQ(code_of(session::launch_session(manager, game_one, "snes")), "GAME_NOT_INSTALLED");
  EXPECT_EQ(row_count(), "0");
  EXPECT_TRUE(session::running_sessions(*manager).empty());
  // Taking the game's lock here succeeds only if nobody holds it any more.
  EXPECT_TRUE(install::lock_game(data(), game_one));  // the supervisor has ended and let go
}

TEST_F(SessionManagerTest, ARunningGameIsRefusedFromTheTableWithoutStartingAnything) {
  auto manager = start(script("touch " + (folder.path() / "started").string()));
  {
    // An entry is planted by hand under the table's mutex, with no stop control because no
    // supervisor or monitor stands behind it. The inner block gives the mutex back before
    // launch_session consults the table.
    std::lock_guard table(session::ManagerAccess::table_mutex(*manager));
    session::ManagerAccess::table(*manager).emplace(
        "x", session::RunningSession{std::nullopt, new_session(game_one, "snes", data())});
  }
  EXPECT_EQ(code_of(session::launch_session(manager, game_one, "snes")), "GAME_RUNNING");
  // Creating this file is all the script does, so its absence shows that the refusal came before
  // any process was started.
  EXPECT_FALSE(fs::exists(folder.path() / "started"));
  // No monitor belongs to the planted entry, so the test takes it out itself.
  session::ManagerAccess::table(*manager).clear();
}

TEST_F(SessionManagerTest, LaunchSettingsAreWrittenForTheirProfilesAndPurposesOnly) {
  std::vector<std::string> applied;
  session::LaunchPreparation recording = preparation();
  // The hook is replaced by one that notes the folder and the emulator kind and reports success,
  // so nothing is written. Its parameter "folder" hides the fixture's member of the same name.
  recording.apply_launch_settings = [&](const fs::path& folder, emulator::EmulatorKind kind,
                                        PackageTarget) -> Result<void> {
    applied.push_back(folder.string() + ":" + std::to_string(static_cast<int>(kind)));
    return {};
  };
  // Five profiles, each with and without a game, make ten preparations. All of them must succeed
  // and create their log directory, whether or not they call the hook.
  for (const char* profile : {"ps3", "3ds", "switch", "nds", "snes"}) {
    for (const std::optional<std::string>& game :
         {std::optional<std::string>(game_one), std::optional<std::string>()}) {
      const std::string id = os::Uuid::random_v4().to_string();
      auto prepared = session::prepare_launch_task(configuration(), recording, id, profile, game);
      ASSERT_TRUE(prepared);
      EXPECT_EQ(prepared->log_directory, data() / "logs" / "sessions" / id);
      EXPECT_TRUE(fs::is_directory(prepared->log_directory));
    }
  }
  const std::string at = folder.path().string() + ":";
  // Four of the ten preparations called the hook, in the order of the loops above. The numbers are
  // the EmulatorKind values cast to int, so reordering that enum changes what is expected here.
  EXPECT_EQ(applied, (std::vector<std::string>{at + "8", at + "8", at + "3", at + "7"}));
}

TEST_F(SessionManagerTest, SessionsAreLaunchedListedAndStopped) {
  installs.installed(game_one);
  auto manager = start();
  // This session and the game session below run at the same time; they share neither a game nor a
  // profile.
  auto configuration_session = session::launch_session(manager, std::nullopt, "nds");
  ASSERT_TRUE(configuration_session) << configuration_session.error().display();
  auto game_session = session::launch_session(manager, game_one, "snes");
  ASSERT_TRUE(game_session) << game_session.error().display();
  EXPECT_EQ(game_session->status, "running");
  EXPECT_EQ(game_session->log_path, data() / "logs" / "sessions" / game_session->id);
  // The history holds the game's session alone, not the configuration session, and reading it back
  // gives exactly what launch_session returned.
  EXPECT_EQ(session::game_session_history(database(), game_one).value(), std::vector<Session>{*game_session});
  EXPECT_EQ(session::running_sessions(*manager).size(), 2u);
  EXPECT_EQ(code_of(session::launch_session(manager, game_one, "snes")), "GAME_RUNNING");

  for (const Session& running : {*configuration_session, *game_session}) {
    EXPECT_TRUE(session::stop_session(*manager, running.id));
    // The second stop follows at once and already finds no session, so the table entry must be
    // gone by the time the first stop returns.
    const auto again = session::stop_session(*manager, running.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "SESSION_NOT_RUNNING");
  }
  EXPECT_TRUE(session::running_sessions(*manager).empty());
  // Signal 15 is SIGTERM, the request to close. A session ended by it after a stop counts as
  // "stopped" and carries no error.
  EXPECT_EQ(library.sql("SELECT status,exit_signal,error_json FROM play_sessions"),
            (download_fixture::Rows{"stopped|15|NULL", "stopped|15|NULL"}));
}

TEST_F(SessionManagerTest, StoppingAnEmulatorThatIgnoresTheCloseReturnsSessionForced) {
  const fs::path ready = folder.path() / "ready";
  // The report file tells the test that the emulator is up. A stop sent before the emulator had
  // begun to ignore SIGTERM could end it the ordinary way.
  emulator_arguments = {"--ignore-term", "--report", ready.string(), "--wait"};
  auto manager = start();
  auto launched = session::launch_session(manager, std::nullopt, "nds");
  ASSERT_TRUE(launched);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  Result<void> first;
  // The first stop blocks until the emulator has been forced to end, so it needs a thread of its
  // own for a second stop to meet it halfway.
  std::thread stopping([&] { first = session::stop_session(*manager, launched->id); });
  // Half a second lets the first stop claim the session. The second must then get SESSION_STOPPING
  // rather than SESSION_NOT_RUNNING, and the session is still listed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto second = session::stop_session(*manager, launched->id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "SESSION_STOPPING");
  EXPECT_EQ(session::running_sessions(*manager).size(), 1u);
  // The thread writes "first", so it may be read only after the join. Its initial value is a
  // success, which means the failure checked below came from the stop itself.
  stopping.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "SESSION_FORCED");
  EXPECT_TRUE(session::running_sessions(*manager).empty());
  EXPECT_EQ(library.sql("SELECT status,json_extract(error_json,'$.code') FROM play_sessions"),
            (download_fixture::Rows{"stoppedForcefully|SESSION_FORCED"}));
}

TEST_F(SessionManagerTest, ANaturalEndPublishesOneEndedEventEqualToTheRow) {
  installs.installed(game_one);
  emulator_arguments = {"--exit", "0"};
  auto manager = start();
  // The subscription comes before the launch because this emulator exits straight away, and its
  // event could otherwise be published before anyone listens.
  auto events = manager->subscribe();
  ASSERT_TRUE(session::launch_session(manager, game_one, "snes"));
  auto event = events.recv(runtime::StopSignal{}, runtime::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(event);
  auto* ended = std::get_if<SessionEvent>(&*event);
  ASSERT_TRUE(ended && std::holds_alternative<SessionEnded>(*ended));
  const Session& session = std::get<SessionEnded>(*ended).session;
  EXPECT_EQ(session.status, "exited");
  EXPECT_EQ(session::game_session_history(database(), game_one).value(), std::vector<Session>{session});
  // The event may arrive while the entry is still in the table, so the removal is waited for
  // instead of checked once.
  EXPECT_TRUE(eventually([&] { return session::running_sessions(*manager).empty(); }));
  // A further 300 ms without an event shows that the end was published once.
  EXPECT_FALSE(events.recv(runtime::StopSignal{}, runtime::Clock::now() + std::chrono::milliseconds(300)));
}

TEST_F(SessionManagerTest, OneManagerPerDataDirectoryAndOpenRowsAreInterruptedAtStart) {
  // This row stands for a session left open by an earlier run: it is marked running, but no
  // manager knows it.
  Session left_open = new_session(std::nullopt, "nds", data());
  ASSERT_TRUE(session::insert_running_session(database(), left_open));
  // The time is taken before the start, so an "ended_at" no earlier than this must have been set
  // by the starting manager.
  const auto before = os::Timestamp::now();
  auto manager = start();
  EXPECT_EQ(library.sql("SELECT status FROM play_sessions"), (download_fixture::Rows{"interrupted"}));
  const auto ended_at = os::parse_rfc3339(library.sql("SELECT ended_at FROM play_sessions").at(0));
  ASSERT_TRUE(ended_at);
  EXPECT_GE(*ended_at, before);

  // The first manager is still in scope and holds the data directory, so a second one for the same
  // configuration is refused.
  auto second = session::start_session_manager(configuration(), os::self_exe_path().value(), preparation());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "SESSION_MANAGER_RUNNING");
  EXPECT_EQ(second.error().message, "Outra instância do aplicativo está gerenciando as sessões.");
}

TEST_F(SessionManagerTest, AnEndThatCannotBeRecordedIsAnErrorEventAndTheStopsResult) {
  auto manager = start();
  auto events = manager->subscribe();
  auto launched = session::launch_session(manager, std::nullopt, "nds");
  ASSERT_TRUE(launched);
  // The holder keeps a write transaction open on the database, so the session's end cannot be
  // written while the stop runs. It is set up after the launch, which has to write its own row
  // first.
  store_fixture::LockHolder holder(library.temp(), "UPDATE download_settings SET concurrency=3;");
  const auto stopped = session::stop_session(*manager, launched->id);
  holder.commit();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "DATABASE_ERROR");
  // The deadline is the present moment, so the event must already have been published when
  // stop_session returned.
  auto event = events.recv(runtime::StopSignal{}, runtime::Clock::now());
  ASSERT_TRUE(event);
  auto* published = std::get_if<SessionEvent>(&*event);
  ASSERT_TRUE(published && std::holds_alternative<SessionFailed>(*published));
  EXPECT_EQ(std::get<SessionFailed>(*published).error.code, "DATABASE_ERROR");
}

// A stop that meets a supervisor which has already reported "Finished" and exited: whichever of the two
// the monitor takes first, the supervisor's record stands and the stop succeeds.
TEST_F(SessionManagerTest, AStopRacingTheNaturalEndKeepsTheSupervisorsRecord) {
  auto manager = start();
  // Which of the two the monitor takes first can differ from run to run, so the race is repeated;
  // each round uses a new session and a new script.
  for (int round = 0; round < 40; ++round) {
    Session session = new_session(std::nullopt, "nds", data());
    ASSERT_TRUE(session::insert_running_session(database(), session));
    Session finished = session;
    finished.status = "exited";
    finished.exit_code = 0;
    finished.ended_at = os::now_rfc3339();
    const fs::path line = folder.path() / "finished";
    // The stream is a temporary that closes at the end of this statement, so the whole line is in
    // the file before the script prints it.
    std::ofstream(line) << json::write(SupervisorEvent{SupervisorFinished{finished}}).value() << "\n";
    auto supervisor = session_supervisor::SupervisorProcess::start(script("cat " + line.string()), data());
    ASSERT_TRUE(supervisor);
    // Once the script has exited, its "Finished" line lies waiting in the pipe, ready for the
    // monitor's first read.
    ASSERT_TRUE(eventually([&] { return script_process_exited(); }));

    // The two ends of the channel are split as in a real launch: the control goes into the table
    // for stop_session, the listener to the monitor.
    auto [control, listener] = session::stop_channel();
    {
      std::lock_guard table(session::ManagerAccess::table_mutex(*manager));
      session::ManagerAccess::table(*manager).emplace(session.id, session::RunningSession{std::move(control), session});
    }
    // It starts as an error, so the check after the join passes only if stop_session really
    // returned a success.
    Result<void> stopped = std::unexpected(LauncherError{"TEST", "not yet"});
    std::thread stopping([&] { stopped = session::stop_session(*manager, session.id); });
    // stop_session takes the control out of the entry, so an empty control shows that the stop is
    // under way. The monitor starts only after that and finds both the stop and the finished
    // supervisor. The entry itself is still there, as no monitor has run to remove it.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard table(session::ManagerAccess::table_mutex(*manager));
      return !session::ManagerAccess::table(*manager).at(session.id).control;
    }));
    // The monitor runs on this thread and returns when the session is over, which also lets the
    // waiting stop finish.
    session::monitor_session(std::move(*supervisor), std::move(listener), manager, session);
    stopping.join();
    EXPECT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(library.sql("SELECT status FROM play_sessions WHERE id='" + session.id + "'"),
              (download_fixture::Rows{"exited"}));
  }
}

// The supervisor and the emulator get nothing the launcher inherited from whoever started it, and the
// emulator not even the session's locks: its keeper, a child of the supervisor, holds those and the
// emulator's pidfd, nothing else.
TEST_F(SessionManagerTest, OnlyTheSupervisorAndItsKeeperHoldTheSessionsLocks) {
  installs.installed(game_one);
  const test::InheritedDescriptors inherited(folder.path() / "inherited");
  // The test process must really hold the descriptor; otherwise the checks that the children lack
  // it would prove nothing.
  ASSERT_TRUE(inherited.held_by(::getpid()));
  auto manager = start();
  // A game session holds two locks named after the game, while a configuration session holds one
  // inside the profile's save folder.
  const struct {
    std::optional<std::string> game;
    std::string profile;
    std::multiset<std::string> locks;  // below the data root
  } cases[] = {{game_one, "snes", {"/locks/" + game_one + ".lock", "/locks/" + game_one + ".session.lock"}},
               {std::nullopt, "nds", {"/saves/nds/.launcher-session.lock"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const fs::path report = folder.path() / ("report-" + c.profile);
    const pid_t emulator = launch_reporting(manager, c.game, c.profile, report);
    // The emulator's parent should be the supervisor, and the command line read next confirms it
    // before anything is concluded about that process.
    const pid_t supervisor = parent_of(emulator);
    ASSERT_TRUE(
        read_file("/proc/" + std::to_string(supervisor) + "/cmdline").contains("--launcher-session-supervisor"));
    EXPECT_FALSE(inherited.held_by(supervisor));
    EXPECT_FALSE(inherited.held_by(emulator));
    // The emulator lists its extra open descriptors in its report as "fd=" lines, so none may
    // appear.
    EXPECT_FALSE(read_file(report).contains("\nfd=")) << read_file(report);

    auto keepers = children_of(supervisor);
    // With the emulator taken out, the keeper must be the supervisor's one remaining child.
    std::erase(keepers, emulator);
    ASSERT_EQ(keepers.size(), 1u);
    // A multiset compares the number of descriptors as well as their targets, so a second
    // descriptor on the same lock would fail the test.
    std::multiset<std::string> expected{"anon_inode:[pidfd]"};
    for (const auto& lock : c.locks) expected.insert(data().string() + lock);
    // Right after its fork the keeper still holds what the supervisor held, until it has closed it.
    std::multiset<std::string> held;
    EXPECT_TRUE(eventually([&] { return (held = descriptor_targets(keepers[0])) == expected; }));
    EXPECT_EQ(held, expected);
  }
  for (const Session& running : session::running_sessions(*manager)) {
    EXPECT_TRUE(session::stop_session(*manager, running.id));
  }
}

// The emulator's own children may outlive it (Wine's server and services do); they hold neither its
// session's end nor its game: the stop succeeds, and the game and data folder are free at once.
TEST_F(SessionManagerTest, AStoppedSessionIsCleanAndFreeWhileTheEmulatorsChildLivesOn) {
  installs.installed(game_one);
  auto manager = start();
  for (const auto& [game, profile] : {std::pair<std::optional<std::string>, std::string>{game_one, "snes"},
                                      std::pair<std::optional<std::string>, std::string>{std::nullopt, "nds"}}) {
    SCOPED_TRACE(profile);
    // The second round repeats the launch while the first round's grandchild may still be running,
    // so it works only if the stop released the game or data folder.
    for (int round = 0; round < 2; ++round) {
      const fs::path report = folder.path() / ("report-" + profile + std::to_string(round));
      launch_reporting(manager, game, profile, report, {"--grandchild", "15000"});
      const auto running = session::running_sessions(*manager);
      ASSERT_EQ(running.size(), 1u);
      const auto stopped = session::stop_session(*manager, running[0].id);
      EXPECT_TRUE(stopped) << stopped.error().display();
      EXPECT_EQ(library.sql("SELECT status,exit_signal,error_json FROM play_sessions WHERE id='" + running[0].id + "'"),
                (download_fixture::Rows{"stopped|15|NULL"}));
    }
  }
}

// An emulator whose supervisor was killed keeps the game and its data folder from other sessions for as
// long as it runs, as the supervisor did, and the game's refusal says so; once it has gone they are free,
// although a child it started lives on.
TEST_F(SessionManagerTest, AnEmulatorOutlivingItsKilledSupervisorKeepsItsGameAndDataFolder) {
  installs.installed(game_one);
  auto manager = start();
  std::vector<pid_t> emulators;
  for (const auto& [game, profile] : {std::pair<std::optional<std::string>, std::string>{game_one, "snes"},
                                      std::pair<std::optional<std::string>, std::string>{std::nullopt, "nds"}}) {
    emulators.push_back(
        launch_reporting(manager, game, profile, folder.path() / ("report-" + profile), {"--grandchild", "15000"}));
    // SIGKILL leaves the supervisor no chance to close its emulator or to report an end, so the
    // monitor has to record the failure by itself.
    ASSERT_EQ(::kill(parent_of(emulators.back()), SIGKILL), 0);
  }
  ASSERT_TRUE(eventually([&] { return session::running_sessions(*manager).empty(); }));
  EXPECT_EQ(library.sql("SELECT status,json_extract(error_json,'$.code') FROM play_sessions"),
            (download_fixture::Rows{"failed|SESSION_SUPERVISOR", "failed|SESSION_SUPERVISOR"}));

  // The table is empty by now, so the refusal is INSTALLATION_BUSY and not the table's
  // GAME_RUNNING: it comes from the locks still held for the emulator.
  const auto game_refused = session::launch_session(manager, game_one, "snes");
  ASSERT_FALSE(game_refused);
  EXPECT_EQ(game_refused.error().code, "INSTALLATION_BUSY");
  EXPECT_EQ(game_refused.error().message,
            "Este jogo ainda está aberto no emulador de uma sessão anterior. Feche o emulador antes de jogar de novo.");
  EXPECT_EQ(code_of(session::launch_session(manager, std::nullopt, "nds")), "EMULATOR_RUNNING");
  EXPECT_TRUE(session::running_sessions(*manager).empty());

  for (const pid_t emulator : emulators) {
    // The emulators must have survived their supervisors up to here, or the refusals above would
    // have had another cause.
    EXPECT_FALSE(process_gone(emulator));
    ASSERT_EQ(::kill(emulator, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return process_gone(emulator); }));
  }
  auto game = session::launch_session(manager, game_one, "snes");
  ASSERT_TRUE(game) << game.error().display();
  auto configuration = session::launch_session(manager, std::nullopt, "nds");
  ASSERT_TRUE(configuration) << configuration.error().display();
  EXPECT_TRUE(session::stop_session(*manager, game->id));
  EXPECT_TRUE(session::stop_session(*manager, configuration->id));
}

// Without a runner for Windows programs the launch says so, and the session's row keeps it.
TEST_F(SessionManagerTest, AWindowsEmulatorWithoutItsRunnerFailsTheLaunchSayingWhatIsMissing) {
  emulator_program = folder.path() / "emulator.exe";
  // "MZ" is the signature at the start of Windows executables, enough for the file to be taken for
  // one. The rest is no program.
  std::ofstream(*emulator_program) << "MZ not started";
  fs::permissions(*emulator_program, fs::perms::owner_all);
  // The lambda is called on the spot and limits the changed environment to the launch. The manager
  // is declared last, so it is destroyed before the variables are restored.
  auto launched = [&] {
    const test::ScopedEnv no_runner("LAUNCHER_PE_RUNNER", std::nullopt);
    const test::ScopedEnv no_wine("PATH", folder.path().string());  // no wine there
    auto manager = start();
    return session::launch_session(manager, std::nullopt, "nds");
  }();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().code, "PE_RUNNER_MISSING");
  // The row holds the same error, code and message, that the caller received.
  EXPECT_EQ(library.sql("SELECT status,error_json FROM play_sessions"),
            (download_fixture::Rows{"failed|" + json::write(launched.error()).value()}));
}

}  // namespace
}  // namespace launcher
