#include "commands/game_commands.hpp"

#include "commands/local_task.hpp"
#include "install/install.hpp"
#include "lib/event_forwarding.hpp"

namespace launcher::commands {

Result<void> game_uninstall(const desktop::Shell& shell, desktop::AppState& state, runtime::BlockingPool& pool,
                            std::string id) {
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  auto removed = run_local_task(pool, [store = state.store, data_dir = state.data_dir, id = std::move(id)] {
    return install::uninstall_game(store, data_dir, id);
  });
  if (!removed) return removed;
  if (auto emitted = shell.port->emit("library-changed", "null"); !emitted) {
    return std::unexpected(event_delivery_error(emitted.error()));
  }
  return {};
}

}  // namespace launcher::commands
