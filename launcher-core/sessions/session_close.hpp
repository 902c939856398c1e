#pragma once
// Closing a session's emulator: politely first (each of its top-level windows is asked to close, as its
// own close button would), by force when the request cannot be made or the emulator is still running
// when the grace period ends.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/records/session.hpp"
#include "os/io_result.hpp"
#include "os/process.hpp"
#include "sessions/owned_process.hpp"

namespace launcher::session {

// Tests shorten these; the rules give 10 s, and 5 s for the first step of the two-step close.
struct CloseGrace {
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds first_step{5000};
};

struct CloseResult {
  os::ExitStatus status;
  std::optional<LauncherError> warning;  // "SESSION_FORCED" or "SESSION_CLOSE_FAILED"
};

// Asks every top-level client window whose _NET_WM_PID is `pid` to close (WM_DELETE_WINDOW). Without a
// reachable X display the request is SIGTERM to the process. A process without windows gets nothing and
// the request succeeds; a failed send is reported after the other windows have had theirs.
os::IoResult<void> request_window_close(pid_t pid);

// Closes the process and tells whether force was needed. An error leaves the exit status unknown.
os::IoResult<CloseResult> close_session_process(OwnedProcess& process, const Session& session,
                                                const CloseGrace& grace = {});

}  // namespace launcher::session
