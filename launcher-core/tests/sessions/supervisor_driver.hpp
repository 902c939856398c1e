/*
 * Lets a test play the manager's side of the conversation with a supervisor and supplies the
 * commands and sessions it sends. The driver owns the child process and the test's ends of both
 * pipes. Everything read goes through one line reader, so next, next_error and rest each continue
 * where the last read stopped. A test typically sends lines, reads the events, closes the input if
 * it wants the supervisor to see its end, and then waits for the exit status.
 */
#pragma once
// A real session supervisor (this test executable started with the switch) driven over its pipes, and
// the records the tests send it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "os/process.hpp"
#include "os/self_exe.hpp"
#include "session_fixture.hpp"
#include "sessions/session_supervisor.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher::session_fixture {

class SupervisorDriver {
 public:
  explicit SupervisorDriver(std::vector<std::string> arguments) {
    os::ProcessCommand command;
    command.program = os::self_exe_path().value();
    command.arguments = std::move(arguments);
    command.input = os::Stdio::pipe;
    command.output = os::Stdio::pipe;
    process_.emplace(os::Process::spawn(command).value());
    input_ = process_->take_input();
    output_.emplace(process_->take_output());
  }
  // The supervisor of `data_root`.
  static SupervisorDriver of(const fs::path& data_root) {
    return SupervisorDriver({session_supervisor::supervisor_switch, data_root.string()});
  }

  // Writes raw bytes, so a test can send broken or partial lines; the outcome of the write is
  // ignored, whereas send_line fails the test.
  void send(const std::string& bytes) { (void)session_supervisor::write_bytes(input_.fd(), bytes); }
  template <class T>
  void send_line(const T& record) {
    ASSERT_TRUE(session_supervisor::write_line(input_.fd(), record));
  }
  void close_input() { input_ = managed_path::OpenFile(); }

  // The next event; a failure or a wait of more than 30 s fails the test.
  SupervisorEvent next() {
    auto event = session_supervisor::read_supervisor_event(*output_, runtime::StopSignal{},
                                                           runtime::Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(event && *event) << (event ? "no event in time" : event.error().display());
    // After a failure the caller still gets an event, an error with the code "TEST", so it can go
    // on without a special case.
    if (!event || !*event) return SupervisorError{{"TEST", "no event"}};
    return std::move(**event);
  }
  // The error code of an "Error" event, or the event's name.
  std::string next_error() {
    auto event = next();
    if (auto* error = std::get_if<SupervisorError>(&event)) return error->error.code;
    // The number is the position of the event's type in the variant, counted from zero.
    return "event " + std::to_string(event.index());
  }
  // Everything still written until the supervisor's output ends.
  std::string rest() {
    std::string bytes;
    // The loop ends on a read error as well as on the end of the output, which is an empty inner
    // value.
    while (auto byte = output_->read_byte()) {
      if (!*byte) break;
      bytes.push_back(static_cast<char>(**byte));
    }
    return bytes;
  }
  // Waits without a time limit for the process to exit.
  os::ExitStatus wait() { return process_->wait(runtime::StopSignal{}).value().value(); }
  pid_t id() const { return process_->id(); }
  os::Process& process() { return *process_; }

 private:
  std::optional<os::Process> process_;
  managed_path::OpenFile input_;
  std::optional<session_supervisor::LineReader> output_;
};

inline LaunchCommand emulator_launch(const std::string& profile, const std::vector<std::string>& arguments,
                                     const fs::path& working_directory) {
  LaunchCommand command;
  command.profile_id = profile;
  command.program = FAKE_EMULATOR;
  for (const auto& argument : arguments) command.args.push_back(OsString::from_native(argument));
  command.working_directory = working_directory;
  // A marker variable by which a test can tell that the command's environment reached the
  // emulator.
  command.environment["LAUNCHER_TEST_MARK"] = OsString::from_native("marked");
  return command;
}

// The start time is fixed, but the id is random, so each session has its own row and log path.
inline Session new_session(std::optional<std::string> game, const std::string& profile, const fs::path& data_root) {
  Session session;
  session.id = os::Uuid::random_v4().to_string();
  session.game_id = std::move(game);
  session.purpose = session.game_id ? "game" : "configuration";
  session.profile_id = profile;
  session.started_at = "2026-03-01T10:00:00+00:00";
  session.status = "running";
  session.log_path = data_root / "logs" / "sessions" / session.id;
  return session;
}

}  // namespace launcher::session_fixture
