#pragma once
// The update commands as the dispatcher runs them: the check and the download behind the operation
// gate, and the install, which takes the shutdown flag and runs the orderly shutdown itself before it
// starts the installer on the blocking pool.
#include <functional>

#include "state/app_state.hpp"

namespace launcher::commands {

Result<UpdateState> update_check(desktop::AppState& state);
Result<UpdateState> update_download(desktop::AppState& state);

// Starts the installer; `updates::install_update` in the application.
using InstallerTask = std::function<Result<void>(const updater::Update&, const std::vector<std::uint8_t>&)>;

// Refusals at the entrance ("UPDATE_BUSY", "UPDATE_NOT_READY", "APP_CLOSING") change nothing. Otherwise
// the shutdown state ends at 2 whatever happens, and a failed shutdown or installer start leaves
// "restartRequired" with its error. A successful start ends the process before this returns.
Result<void> update_install(desktop::AppState& state, runtime::BlockingPool& pool, const InstallerTask& install);

}  // namespace launcher::commands
