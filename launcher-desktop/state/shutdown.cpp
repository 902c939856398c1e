#include "state/shutdown.hpp"

#include <string>
#include <vector>

#include "catalog/store.hpp"
#include "runtime/detached_thread.hpp"
#include "updates/update_operations.hpp"

namespace launcher::desktop {
namespace {

constexpr std::uint8_t running = 0, shutting_down = 1, finished = 2;

// State 2, then the exit (0) or, after a failure, the dialog with its message.
void end_shutdown(const Shell& shell, const Result<void>& outcome) {
  auto& state = app_state(shell);
  // Recorded before the state moves, so no exit at state 2 can miss it.
  if (!outcome) state.shutdown_failed = true;
  state.shutdown_state.exchange(finished);
  if (outcome) {
    shell.port->request_exit(0);
    return;
  }
  shell.port->message_dialog("Falha ao encerrar o Launcher", outcome.error().message,
                             [shell] { shutdown_failure_dialog(shell); });
}

}  // namespace

int exit_code_after_shutdown(const AppState& state, int requested) { return state.shutdown_failed ? 1 : requested; }

void request_shutdown(const Shell& shell) {
  auto& state = app_state(shell);
  std::uint8_t expected = running;
  if (state.shutdown_state.compare_exchange_strong(expected, shutting_down)) {
    // Without a thread no step can run: the user is told, and the next start recovers what was running.
    if (!runtime::start_detached([shell] { shutdown_and_exit(shell); })) {
      end_shutdown(shell, std::unexpected(runtime::local_task_failed()));
    }
  } else if (expected == finished) {
    shell.port->request_exit(exit_code_after_shutdown(state, 0));
  }
}

void shutdown_and_exit(const Shell& shell) { end_shutdown(shell, commands::run_graceful_shutdown(app_state(shell))); }

void shutdown_failure_dialog(const Shell& shell) { shell.port->request_exit(1); }

bool on_window_event(const Shell& shell, WindowEvent event) {
  if (event != WindowEvent::close_requested) return false;
  request_shutdown(shell);
  return true;
}

std::optional<int> on_run_event(const Shell& shell, const RunEvent& event) {
  if (event.kind != RunEvent::exit_requested) return std::nullopt;
  auto& state = app_state(shell);
  if (state.shutdown_state.load() != finished) {
    request_shutdown(shell);
    return std::nullopt;
  }
  return exit_code_after_shutdown(state, event.code);
}

}  // namespace launcher::desktop

namespace launcher::commands {

Result<void> stop_sessions(const std::vector<Session>& running,
                           const std::function<Result<void>(std::string_view)>& stop) {
  Result<void> first_failure;
  for (const auto& session : running) {
    auto stopped = stop(session.id);
    if (!stopped && stopped.error().code != codes::SESSION_NOT_RUNNING && first_failure) first_failure = stopped;
  }
  return first_failure;
}

Result<void> run_graceful_shutdown(desktop::AppState& state) {
  state.package_cancel.set(2);
  updates::cancel_update(state.updates);
  {
    // From here no gated command runs.
    const auto exclusive = state.operation_lock.write(runtime::StopSignal{}).value();
    const auto downloads = state.downloads->shut_down_worker();
    const auto sessions = stop_sessions(session::running_sessions(*state.sessions), [&](std::string_view id) {
      return session::stop_session(*state.sessions, id);
    });
    // The process is about to end: the last connection's close moves the log into the library file.
    store::close_idle_connection();
    std::string messages;
    for (const auto* step : {&downloads, &sessions}) {
      if (*step) continue;
      if (!messages.empty()) messages += '\n';
      messages += step->error().message;
    }
    if (!messages.empty()) return fail(codes::SHUTDOWN_FAILED, std::move(messages));
  }
  return {};
}

}  // namespace launcher::commands
