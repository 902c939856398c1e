#pragma once
// The operating system's credential store: one secret per (service, account) in the Secret Service
// (GNOME Keyring, KWallet and the like), reached over the session D-Bus.
//
// The first call of the process connects to the service once; if that fails, every call of the
// process fails the same way. Every failure is "CREDENTIAL_STORE_UNAVAILABLE". The calls block.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace launcher::os {

LauncherError credential_store_unavailable();

// The saved secret, or none when the entry does not exist.
Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account);
// Creates the entry or replaces its secret.
Result<void> credential_set(std::string_view service, std::string_view account, std::string_view secret);
// Removing an entry that does not exist succeeds.
Result<void> credential_delete(std::string_view service, std::string_view account);

}  // namespace launcher::os
