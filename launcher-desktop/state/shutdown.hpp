#pragma once
// The orderly shutdown: the one-byte shutdown state, the requests that start it (the main window's
// close, the event loop's exit, "app_close"), its steps and the exit that follows.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace launcher::desktop {

// At 0: state 1 and the shutdown starts on a thread of its own; at 1: nothing; at 2: the exit at once.
// Never blocks.
void request_shutdown(const Shell& shell);

// The shutdown thread's body: the steps, state 2, then the exit (0) or the failure dialog.
void shutdown_and_exit(const Shell& shell);

// The failure dialog's close callback: the exit with code 1.
void shutdown_failure_dialog(const Shell& shell);

// The code every exit uses once the shutdown has finished: 1 after a failed one, else `requested`.
int exit_code_after_shutdown(const AppState& state, int requested);

enum class WindowEvent { close_requested, other };
// True when the window's close is prevented: a close request always is, and becomes a shutdown request.
bool on_window_event(const Shell& shell, WindowEvent event);

struct RunEvent {
  enum Kind { exit_requested, other } kind = other;
  int code = 0;
};
// For an exit request: none when the exit is prevented (state not 2, a shutdown is requested), else the
// code the process ends with.
std::optional<int> on_run_event(const Shell& shell, const RunEvent& event);

}  // namespace launcher::desktop

namespace launcher::commands {

// The shutdown's steps; the caller has moved the state to 1 and moves it to 2 afterwards. It must not
// hold an operation guard or the update-operation lock. "SHUTDOWN_FAILED" with the failed steps'
// messages, one per line.
Result<void> run_graceful_shutdown(desktop::AppState& state);

// The shutdown's session step: `stop` for every running session; a session that ended meanwhile is
// skipped, and the first other failure is kept.
Result<void> stop_sessions(const std::vector<Session>& running,
                           const std::function<Result<void>(std::string_view)>& stop);

}  // namespace launcher::commands
