#include "commands/game_commands.hpp"

#include <algorithm>

#include "catalog/access.hpp"
#include "commands/event_delivery.hpp"
#include "commands/local_task.hpp"
#include "emulators/launch/emulator_readiness.hpp"
#include "install/install.hpp"
#include "queue/download_http.hpp"
#include "sessions/session.hpp"
#include "sessions/session_manager.hpp"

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

bool played_here(session::SessionManager& sessions, const std::string& id) {
  return std::ranges::any_of(session::running_sessions(sessions),
                             [&](const Session& session) { return session.game_id == id; });
}

// The uninstall, whose refusal for a busy game tells a game still open in the emulator of an earlier
// session (its supervisor gone, its session mark held on) apart, in the words a launch would use. A game
// played here holds its mark too, but is simply busy.
Result<void> uninstall(const LibraryStore& store, const std::filesystem::path& data_dir, const std::string& id,
                       bool playing) {
  auto removed = install::uninstall_game(store, data_dir, id);
  if (removed || playing || removed.error().code != codes::INSTALLATION_BUSY) return removed;
  if (auto mark = install::mark_game_session(data_dir, id); !mark && mark.error().code == codes::INSTALLATION_BUSY) {
    return std::unexpected(mark.error());
  }
  return removed;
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
  const bool playing = played_here(*state.sessions, id);
  auto removed = run_local_task(pool, [store = state.store, data_dir = state.data_dir, id = std::move(id), playing] {
    return uninstall(store, data_dir, id, playing);
  });
  if (!removed) return removed;
  if (auto emitted = shell.port->emit("library-changed", "null"); !emitted) {
    return std::unexpected(event_delivery_error(emitted.error()));
  }
  return {};
}

}  // namespace launcher::commands
