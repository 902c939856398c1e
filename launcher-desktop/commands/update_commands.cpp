/*
 * Runs the update commands in two ways. The check and the download hold an operation guard while
 * the update service works. The install takes no guard: it claims the shutdown flag, takes the
 * package out of the service, shuts the application down and then runs the installer, in that
 * order.
 */
#include "commands/update_commands.hpp"

#include "commands/local_task.hpp"
#include "state/shutdown.hpp"
#include "updates/update_operations.hpp"

namespace launcher::commands {
namespace {

// The values of `state.shutdown_state`, which the install moves from 0 to 1 and then to 2.
constexpr std::uint8_t running = 0, shutting_down = 1, finished = 2;

struct TakenUpdate {
  updater::Update update;
  std::vector<std::uint8_t> package;
};

// Under the update-operation lock: the ready update and its package, taken out once the shutdown flag
// has moved from 0 to 1; the phase becomes "installing".
Result<TakenUpdate> take_ready_update(desktop::AppState& state) {
  const auto& service = state.updates;
  // Held until the function returns, so the phase, the pending update and its package are tested
  // and taken under one lock.
  const auto operation = service.try_lock_operation();
  if (!operation) return std::unexpected(updates::update_error(codes::UPDATE_BUSY));
  auto& pending = operation->pending();
  if (service.update_state_snapshot().phase != UpdatePhase::ready || !pending.selected_update ||
      !pending.verified_package) {
    return std::unexpected(updates::update_error(codes::UPDATE_NOT_READY));
  }
  // On failure the exchange writes the value it found into its first argument, hence a local copy
  // instead of the constant.
  auto expected = running;
  if (!state.shutdown_state.compare_exchange_strong(expected, shutting_down)) {
    return std::unexpected(app_closing_error());
  }
  // The exchange leaves both slots empty, so the package cannot be taken a second time.
  TakenUpdate taken{*std::exchange(pending.selected_update, std::nullopt),
                    *std::exchange(pending.verified_package, std::nullopt)};
  service.set_installing();
  return taken;
}

Result<void> shut_down_and_install(desktop::AppState& state, runtime::BlockingPool& pool, TakenUpdate taken,
                                   const InstallerTask& install) {
  if (auto shutdown = run_graceful_shutdown(state); !shutdown) {
    auto error = updates::update_error(codes::UPDATE_SHUTDOWN_FAILED);
    error.message += shutdown.error().message;
    return std::unexpected(std::move(error));
  }
  // `install` can be captured by reference because `run_local_task` waits for the closure to end.
  return run_local_task(pool, [&install, taken = std::move(taken)] { return install(taken.update, taken.package); });
}

}  // namespace

Result<UpdateState> update_check(desktop::AppState& state) {
  const auto operation = state.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  return updates::check_for_update(state.updates);
}

Result<UpdateState> update_download(desktop::AppState& state) {
  const auto operation = state.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  return updates::download_update(state.updates);
}

Result<void> update_install(desktop::AppState& state, runtime::BlockingPool& pool, const InstallerTask& install) {
  auto taken = take_ready_update(state);
  if (!taken) return std::unexpected(taken.error());
  auto outcome = shut_down_and_install(state, pool, *std::move(taken), install);
  state.shutdown_state.exchange(finished);
  if (!outcome) state.updates.set_restart_required(outcome.error());
  return outcome;
}

}  // namespace launcher::commands
