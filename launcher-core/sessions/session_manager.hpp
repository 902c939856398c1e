#pragma once
// The launcher's one session manager: one per data directory, it closes the rows an earlier run left
// open, launches sessions under supervisors, follows each to its end with a monitor thread, records and
// publishes that end, and stops sessions on request.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "base/records/session.hpp"
#include "base/records/supervisor.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "os/file_lock.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"

namespace launcher::session {

// The emulator area's part of a launch: the session's command and the fixed settings written before it
// runs. `emulator_launch_preparation` gives the real ones; tests put a fake emulator in their place.
struct LaunchPreparation {
  std::function<Result<LaunchCommand>(const EmulatorStorage&, const std::optional<std::string>& game_id,
                                      const std::string& profile_id, const std::string& session_id)>
      build_command;
  std::function<Result<void>(const std::filesystem::path& working_directory, emulator::EmulatorKind, PackageTarget)>
      apply_launch_settings;
};

// emulator::prepare_game_launch for a game (emulator::prepare_configuration_launch without one), and
// emulator_storage::apply_launch_settings.
LaunchPreparation emulator_launch_preparation();

// A stop request's answer: empty when the session closed normally.
using StopReply = std::optional<LauncherError>;
using StopReplySender = runtime::Oneshot<StopReply>::Sender;

// The table's end of a monitor's control channel. Sending, or dropping it unsent, wakes the monitor.
class StopControl {
 public:
  StopControl(runtime::Oneshot<StopReplySender>::Sender sender, runtime::StopSignal wake)
      : sender_(std::move(sender)), wake_(std::move(wake)) {}
  StopControl(StopControl&&) noexcept = default;
  StopControl& operator=(StopControl&&) noexcept = default;
  ~StopControl() { wake_.request_stop(); }

  // False when the monitor has gone.
  bool send(StopReplySender reply) && {
    StopControl used = std::move(*this);
    return std::move(used.sender_).send(std::move(reply));
  }

 private:
  runtime::Oneshot<StopReplySender>::Sender sender_;
  runtime::StopSignal wake_;
};

struct RunningSession {
  std::optional<StopControl> control;  // taken by the first stop request
  Session session;                     // as launched
};

class SessionManager {
 public:
  SessionManager(EmulatorStorage configuration, std::filesystem::path executable, LaunchPreparation preparation,
                 os::FileLock lock_file);

  // Receives the events published after the call.
  runtime::Broadcast<SessionEvent>::Receiver subscribe() const { return events_.subscribe(); }
  const EmulatorStorage& configuration() const { return configuration_; }

 private:
  friend Result<Session> launch_session(const std::shared_ptr<SessionManager>&, std::optional<std::string>,
                                        std::string);
  friend Result<void> stop_session(SessionManager&, std::string_view);
  friend std::vector<Session> running_sessions(SessionManager&);
  friend struct ManagerAccess;

  EmulatorStorage configuration_;
  std::filesystem::path executable_;
  LaunchPreparation preparation_;
  runtime::Broadcast<SessionEvent>::Sender events_;
  std::mutex table_mutex_;  // the manager's only lock; a launch holds it from start to end
  std::unordered_map<std::string, RunningSession> table_;
  os::FileLock lock_file_;
  runtime::BlockingPool pool_{1};
};

// The manager of the running executable, which the launch starts as the supervisor.
Result<std::shared_ptr<SessionManager>> create_session_manager(EmulatorStorage configuration,
                                                               LaunchPreparation preparation);

// Locks "locks/sessions.lock" ("SESSION_MANAGER_RUNNING" while another manager holds it), recovers the
// rows an earlier run left open, and builds the manager.
Result<std::shared_ptr<SessionManager>> start_session_manager(EmulatorStorage configuration,
                                                              std::filesystem::path executable,
                                                              LaunchPreparation preparation);

// Starts a game session (with a game id) or a configuration session, and returns it running.
Result<Session> launch_session(const std::shared_ptr<SessionManager>& manager, std::optional<std::string> game_id,
                               std::string profile_id);

// Returns once the session's monitor has finished: empty when the emulator closed normally, else the
// final record's error (for example "SESSION_FORCED").
Result<void> stop_session(SessionManager& manager, std::string_view session_id);

std::vector<Session> running_sessions(SessionManager& manager);

}  // namespace launcher::session
