#include "commands/game_commands.hpp"

#include "catalog/access.hpp"
#include "commands/event_delivery.hpp"
#include "commands/local_task.hpp"
#include "emulators/launch/emulator_readiness.hpp"
#include "install/install.hpp"
#include "queue/download_http.hpp"
#include "sessions/session.hpp"

namespace launcher::commands {
namespace {

// The game's preparation when it is installed, none when it is not.
Result<std::optional<ProfileStatus>> installed_preparation(const LibraryStore& store, const EmulatorStorage& storage,
                                                           const std::string& id) {
  auto installation = install::read_installation(store, id);
  if (!installation) return std::unexpected(installation.error());
  if (!*installation) return std::nullopt;
  return emulator::game_preparation(storage, id);
}

// Why an install could not start now, or none; the fetched manifest is only a probe and is dropped.
std::optional<LauncherError> install_issue(access::CatalogAccess& access, const std::string& id) {
  const auto client = access::load_access_credential(access);
  if (!client) return client.error();
  if (auto manifest = download_http::fetch_install_manifest(*client, id); !manifest) return manifest.error();
  return std::nullopt;
}

}  // namespace

Result<GameState> game_state(desktop::AppState& state, runtime::BlockingPool& pool, std::string id) {
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  auto preparation = run_local_task(pool, [store = state.store, storage = state.emulator_storage, id] {
    return installed_preparation(store, storage, id);
  });
  if (!preparation) return std::unexpected(preparation.error());
  std::optional<LauncherError> issue;
  if (!*preparation) issue = install_issue(*state.catalog_access, id);
  auto history = run_local_task(pool, [sessions = state.sessions, id] {
    return session::game_session_history(sessions->configuration().store.path, id);
  });
  if (!history) return std::unexpected(history.error());
  if (*preparation) return GameState::of_installed(**std::move(preparation), *std::move(history));
  return GameState::of_not_installed(std::move(issue), *std::move(history));
}

Result<ProfileStatus> game_prepare(desktop::AppState& state, runtime::BlockingPool& pool, std::string id) {
  return run_local_task(
      pool, [storage = state.emulator_storage, id = std::move(id)] { return emulator::game_preparation(storage, id); });
}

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
