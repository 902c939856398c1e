#pragma once
// The application state that setup builds once and the shell keeps until the process ends, and the
// setup hook that builds it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "catalog/access.hpp"
#include "catalog/operation_gate.hpp"
#include "catalog/store.hpp"
#include "downloads/download.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "queue/job_control.hpp"
#include "runtime/fair_rw_lock.hpp"
#include "sessions/session_manager.hpp"
#include "state/shell_port.hpp"
#include "updates/update_service.hpp"

namespace launcher::desktop {

// Not copied or moved: the shell lends it out by reference. Every field that changes carries its own
// synchronization.
struct AppState {
  LibraryStore store;
  std::unique_ptr<access::CatalogAccess> catalog_access;
  updates::UpdateService updates;
  std::filesystem::path data_dir;
  std::shared_ptr<download::DownloadManager> downloads;
  std::shared_ptr<session::SessionManager> sessions;
  EmulatorStorage emulator_storage;
  // The running emulator package preparation's stop: 0 go on, 2 stop. Each preparation resets it.
  download::JobControl::Shared package_cancel{};
  std::mutex sync_lock{};
  runtime::FairRwLock operation_lock{};
  std::mutex package_lock{};  // held by the one running package preparation; only ever try-locked
  ShutdownState shutdown_state{0};
  // Set before the state becomes 2 when the orderly shutdown failed: every exit after it uses code 1.
  std::atomic<bool> shutdown_failed{false};

  OperationGate gate() { return {operation_lock, shutdown_state}; }
  // The gate's shared side for one command; "APP_CLOSING" once the shutdown has begun.
  Result<OperationGuard> begin_operation() { return gate().begin_operation(); }
};

// What setup takes from its caller; the launcher passes the built-in values.
struct SetupInputs {
  std::string catalog_api_base = std::string(api::builtin_base_address);
  std::shared_ptr<access::CredentialStore> credentials = access::system_credential_store();
  api::ClientOptions api_options{};  // its test CA, when set, is trusted by update requests too
};

// The setup hook: builds every long-lived service in order and hands `AppState` to the application.
// The error is the text the shell prints after "Failed to setup app: error encountered during setup hook: ".
std::expected<void, std::string> setup_app(const Shell& shell, const SetupInputs& inputs = {});

// The state that setup managed. Looking it up before setup has run is a defect of the start-up.
AppState& app_state(const Shell& shell);

}  // namespace launcher::desktop
