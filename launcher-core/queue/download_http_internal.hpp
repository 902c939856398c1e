#pragma once
// What the module's own files and tests share; not part of its interface.
#include "queue/download_http.hpp"

namespace launcher::download_http {

// "MANIFEST_TIMEOUT" or "MANIFEST_CONNECTION"; the failure itself is dropped.
LauncherError manifest_transport_error(const http::Failure& failure);

}  // namespace launcher::download_http
