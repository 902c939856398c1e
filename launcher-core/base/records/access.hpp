#pragma once
// The access the catalog API grants, and the access state answered to the front end.
//
// The body of "/api/access" reads with json::read<ApiAccess>; the access check reports a refusal as
// "INVALID_ACCESS_RESPONSE", not as the reader's "INVALID_DATA".
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"

namespace launcher {

// The credential the request carried, as the catalog API describes it. Its times are the server's
// text, judged by the access check, not by the reader.
struct AccessCredential {
  std::string id;
  std::string label;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;

  friend bool operator==(const AccessCredential&, const AccessCredential&) = default;
};

// "local": access without a private credential; whatever else the answer holds is dropped.
struct ApiAccessLocal {
  friend bool operator==(const ApiAccessLocal&, const ApiAccessLocal&) = default;
};

// "private": the credential and nothing else.
struct ApiAccessPrivate {
  AccessCredential credential;

  friend bool operator==(const ApiAccessPrivate&, const ApiAccessPrivate&) = default;
};

using ApiAccess = std::variant<ApiAccessLocal, ApiAccessPrivate>;

// Reply of "access_state", "access_connect" and "access_disconnect"; only written.
struct AccessState {
  std::string api_url;
  bool credential_saved = false;
  bool requires_credential = false;
};

inline auto describe(json::Tag<AccessCredential>) {
  using C = AccessCredential;
  return json::record<C>(json::closed, json::field("id", &C::id), json::field("label", &C::label),
                         json::field("createdAt", &C::created_at), json::field("expiresAt", &C::expires_at),
                         json::field("revokedAt", &C::revoked_at));
}

inline auto describe(json::Tag<ApiAccessLocal>) { return json::record<ApiAccessLocal>(json::open); }

inline auto describe(json::Tag<ApiAccessPrivate>) {
  return json::record<ApiAccessPrivate>(json::closed, json::field("credential", &ApiAccessPrivate::credential));
}

inline auto describe(json::Tag<ApiAccess>) {
  return json::internally_tagged<ApiAccess>("mode", json::alternative<ApiAccessLocal>("local"),
                                            json::alternative<ApiAccessPrivate>("private"));
}

inline auto describe(json::Tag<AccessState>) {
  using S = AccessState;
  return json::record<S>(json::closed, json::field("apiUrl", &S::api_url),
                         json::field("credentialSaved", &S::credential_saved),
                         json::field("requiresCredential", &S::requires_credential));
}

}  // namespace launcher
