/*
 * Builds the launcher's long-lived services in dependency order, then lends the finished state to
 * handlers and commands. The data folder and the library store come first because emulator storage
 * and downloads are created from them, and sessions from emulator storage. The first step that
 * fails ends setup with its text. The state is managed only as the last step, so a failed setup
 * leaves nothing for `app_state` to find.
 */
#include "state/app_state.hpp"

#include <cstdlib>

#include "state/event_forwarding.hpp"
#include "updates/configure_updater.hpp"

namespace launcher::desktop {
namespace {

using Managed = std::shared_ptr<AppState>;

std::string setup_failure(const LauncherError& error) { return error.display(); }

}  // namespace

std::expected<void, std::string> setup_app(const Shell& shell, const SetupInputs& inputs) {
  auto data_dir = shell.port->data_dir();
  // Already the shell's own text, so it skips `setup_failure`, which the `LauncherError` results
  // below need.
  if (!data_dir) return std::unexpected(data_dir.error());
  auto access = access::CatalogAccess::create(inputs.catalog_api_base, inputs.credentials, shell.port->blocking_pool(),
                                              inputs.api_options);
  if (!access) return std::unexpected(setup_failure(access.error()));
  auto store = store::open_library_store(*data_dir / "library.sqlite");
  if (!store) return std::unexpected(setup_failure(store.error()));
  // This build keeps the Windows target, so every package rule runs as written (Windows programs start
  // through the PE runner).
  auto emulator_storage = EmulatorStorage::create(*store, *data_dir, PackageTarget::windowsX64);
  if (!emulator_storage) return std::unexpected(setup_failure(emulator_storage.error()));
  auto downloads = download::DownloadManager::with_default_policy(*store, *data_dir);
  if (!downloads) return std::unexpected(setup_failure(downloads.error()));
  std::shared_ptr<download::DownloadManager> manager = std::move(*downloads);
  // Launches start this executable again as the session's supervisor.
  auto sessions = session::create_session_manager(*emulator_storage, session::emulator_launch_preparation());
  if (!sessions) return std::unexpected(setup_failure(sessions.error()));

  // Both forwarders listen before the worker can publish anything.
  auto forwarding = spawn_event_forwarder<DownloadManagerEvent>(shell, manager->subscribe(), "download-progress");
  // Runs only when the first forwarder started, so the check below reports whichever of the two
  // failed.
  if (forwarding) forwarding = spawn_event_forwarder<SessionEvent>(shell, (*sessions)->subscribe(), "session-changed");
  if (!forwarding) return std::unexpected(setup_failure(forwarding.error()));
  if (auto worker = download::ensure_download_worker(*manager); !worker) {
    return std::unexpected(setup_failure(worker.error()));
  }
  auto updates = updates::configure_updater(*shell.app, inputs.api_options.ca_file);

  // Built in place on the heap, since its mutexes can be neither copied nor moved. The locals are
  // moved from only here, after their last use above; fields not named keep their defaults, such
  // as `shutdown_state` 0.
  Managed state(new AppState{.store = *std::move(store),
                             .catalog_access = *std::move(access),
                             .updates = std::move(updates),
                             .data_dir = *std::move(data_dir),
                             .downloads = std::move(manager),
                             .sessions = *std::move(sessions),
                             .emulator_storage = *std::move(emulator_storage)});
  shell.app->manage(std::move(state));
  return {};
}

AppState& app_state(const Shell& shell) {
  // The lookup type must match what setup managed: the shared pointer, not `AppState`, hence the
  // double dereference below.
  const auto managed = shell.app->state<Managed>();
  if (!managed) std::abort();  // the shell runs setup before any handler or command
  return **managed;
}

}  // namespace launcher::desktop
