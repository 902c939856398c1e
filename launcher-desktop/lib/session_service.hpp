#pragma once
// What setup, event forwarding and the orderly shutdown use of the session manager: its events, the
// running sessions and the stop of one. `create_session_manager` takes the data directory's
// "locks/sessions.lock", so one manager runs per data directory.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/session.hpp"
#include "runtime/broadcast.hpp"

namespace launcher::desktop {

class SessionService {
 public:
  virtual ~SessionService() = default;
  // The events published after the call; the channel keeps 64.
  virtual runtime::Broadcast<SessionEvent>::Receiver subscribe() const = 0;
  // A snapshot of the running sessions, in the manager's own order.
  virtual std::vector<Session> running_sessions() = 0;
  // "SESSION_NOT_RUNNING" when the session ended meanwhile.
  virtual Result<void> stop_session(std::string_view session_id) = 0;
};

inline constexpr std::size_t session_event_capacity = 64;

// "SESSION_MANAGER_RUNNING" when another manager holds the lock; "FILESYSTEM_ERROR" when the lock file
// cannot be made.
Result<std::shared_ptr<SessionService>> create_session_manager(const std::filesystem::path& data_dir);

}  // namespace launcher::desktop
