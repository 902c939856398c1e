#pragma once
// The update service's operations, which the update commands run: the check, the download and
// the cancel, which the orderly shutdown shares, and the installer start of the install. Each tries (or,
// for the cancel, waits for) the update-operation lock; the operation gate is the caller's.
#include <cstdint>
#include <vector>

#include "updater/config.hpp"
#include "updates/update_service.hpp"

namespace launcher::updates {

// Scheme exactly "https", a host, no user name, no password, no fragment.
using updater::is_https_update_url;

// The update error of `code` with its fixed message ("UPDATE_BUSY", "UPDATE_NOT_READY", ...). The
// message of "UPDATE_SHUTDOWN_FAILED" is its fixed sentence alone.
LauncherError update_error(std::string_view code);

// How the updater's error kinds become the application's: the signature kinds are a verification
// failure, an oversized response its own code, everything else a failed download or check.
LauncherError download_failure(const updater::UpdaterError& error);
LauncherError check_failure(const updater::UpdaterError& error);

// "update_check" after the gate: discards the previous release and package, then races the updater's
// check against the cancel and the service's deadline. Every failure is stored in the state first.
Result<UpdateState> check_for_update(const UpdateService& service);

// "update_download" after the gate: downloads and verifies the selected release's installer, counting
// its bytes into the state, raced against the cancel.
Result<UpdateState> download_update(const UpdateService& service);

// "update_cancel": signals the running check or download, waits until it has ended, then resets the
// phase and discards the verified package; "installing" and "restartRequired" stay as they are.
UpdateState cancel_update(const UpdateService& service);

// Starts the installer of `update` with `package`; the process ends when that succeeds. Every error of
// the updater is "UPDATE_INSTALL_FAILED".
Result<void> install_update(const updater::Update& update, const std::vector<std::uint8_t>& package);

}  // namespace launcher::updates
