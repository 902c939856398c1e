#pragma once
// The launch's and the monitor's own steps, shared between the two and with their tests.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sessions/session_manager.hpp"
#include "sessions/session_supervisor.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher::session {

struct PreparedLaunch {
  LaunchCommand command;
  std::string profile_id;  // the command's
  std::optional<std::string> game_id;
  std::filesystem::path log_directory;
};

// The blocking part of a launch: the command, the emulator's launch settings, the log folder.
Result<PreparedLaunch> prepare_launch_task(const EmulatorStorage& configuration, const LaunchPreparation& preparation,
                                           const std::string& session_id, const std::string& profile_id,
                                           const std::optional<std::string>& game_id);

// The monitor's end of the control channel.
struct StopListener {
  runtime::Oneshot<StopReplySender>::Receiver requests;
  runtime::StopSignal wake;
};

std::pair<StopControl, StopListener> stop_channel();

// The supervisor's next line, or a stop: the request's reply end, or none when the control end was
// dropped without a request (a stop all the same).
struct StopRequested {
  std::optional<StopReplySender> reply;
};
std::variant<Result<SupervisorEvent>, StopRequested> next_event_or_stop(session_supervisor::LineReader& output,
                                                                        StopListener& control);

// Follows one session to its end; the body of its detached monitor thread.
void monitor_session(session_supervisor::SupervisorProcess supervisor, StopListener control,
                     std::shared_ptr<SessionManager> manager, Session session);

// The table, for the launch and for tests that place an entry themselves.
struct ManagerAccess {
  static std::mutex& table_mutex(SessionManager& manager) { return manager.table_mutex_; }
  static std::unordered_map<std::string, RunningSession>& table(SessionManager& manager) { return manager.table_; }
  static const runtime::Broadcast<SessionEvent>::Sender& events(SessionManager& manager) { return manager.events_; }
};

}  // namespace launcher::session
