#pragma once
// What the module's own files and tests share; not part of its interface.
#include "catalog/api.hpp"

namespace launcher::api {

// The text without its trailing "/" characters.
std::string trim_base_url(std::string_view text);

// "Bearer " + token, or "INVALID_ACCESS_TOKEN" unless the token is the prefix and 43 URL-safe Base64
// characters. The token is used as given: neither trimmed nor changed in case.
Result<std::string> bearer_header(std::string token);

// "ACCESS_TIMEOUT" or "ACCESS_CONNECTION"; the failure itself is dropped.
LauncherError access_transport_error(const http::Failure& failure);

LauncherError invalid_access_response();

// Whether a private credential described by the server may be saved at `now`: a lower-case version 4
// UUID, a label of 1 to 120 characters without control characters, never revoked, a valid creation
// time, and no expiry at or before `now`.
bool credential_acceptable(const AccessCredential& credential, os::Timestamp now);

}  // namespace launcher::api
