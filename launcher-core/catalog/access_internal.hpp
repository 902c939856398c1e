#pragma once
// What the module's own files and tests share; not part of its interface.
#include "catalog/access.hpp"

namespace launcher::access {

// The service name of the credential-store entry; the account is the key of the base address.
inline constexpr char credential_service[] = "br.com.korvane.launcher.catalog";

}  // namespace launcher::access
