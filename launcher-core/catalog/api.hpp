#pragma once
// The client of the catalog API server: the one HTTP service that gives the catalog snapshot, the check
// of the user's access credential and each game's install manifest.
//
// A client is a short-lived value: build it, build requests with it, send them, drop it. A client for a
// remote server never sends a request without a credential.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/records/access.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "os/http_client.hpp"
#include "runtime/stop_signal.hpp"

// The catalog API base address this build talks to; the build may set another one.
#ifndef LAUNCHER_CATALOG_API_BASE
#define LAUNCHER_CATALOG_API_BASE "https://catalog.korvane.com.br"
#endif

namespace launcher::api {

inline constexpr std::string_view builtin_base_address = LAUNCHER_CATALOG_API_BASE;

// Shared with the catalog service: every access token begins with it.
inline constexpr std::string_view token_prefix = "kvl_";

// What a test changes of the client: whom it trusts, where names resolve, and the two time-outs, so
// that a stalled server fails quickly. The system always uses the defaults.
struct ClientOptions {
  std::optional<std::filesystem::path> ca_file{};
  std::vector<std::string> resolve{};  // "host:port:address"
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{30'000};  // from sending until the body has been read
};

using QueryPairs = std::span<const std::pair<std::string_view, std::string_view>>;

class ApiClient {
 public:
  // "INVALID_API_URL" for an address that is neither https nor http to this computer, or that carries
  // credentials, a query or a fragment; "INVALID_ACCESS_TOKEN" for a token of the wrong form. Sends nothing.
  static Result<ApiClient> create(std::string_view base_address, std::optional<std::string> token,
                                  const ClientOptions& options = {});

  // The base address as parsed (lower-case scheme and host, default port dropped).
  const url::Url& base() const { return base_; }
  // Whether the base address names this computer.
  bool local() const { return local_; }

  // A GET for `path` (beginning with "/") below the base address, or "ACCESS_REQUIRED" when a remote
  // server would get a request without a credential.
  Result<http::Request> get_with_query(std::string_view path, QueryPairs query) const;
  Result<http::Request> get(std::string_view path) const { return get_with_query(path, {}); }

  // Sends a request built by this client and waits for the head of the answer.
  http::Outcome<http::Response> send(const http::Request& request, const runtime::StopSignal& stop = {}) const;

  // Asks "/api/access" whether the server accepts this client's credential (or none, for a local
  // server). Success only means that the server confirmed it; nothing of the answer is kept.
  Result<void> verify_access(const runtime::StopSignal& stop = {}) const;

 private:
  ApiClient(url::Url base, std::optional<std::string> authorization, http::Client client, bool local)
      : base_(std::move(base)), authorization_(std::move(authorization)), client_(std::move(client)), local_(local) {}

  url::Url base_;
  // "Bearer " + token. Never logged: the HTTP client writes no diagnostic output of request headers.
  std::optional<std::string> authorization_;
  http::Client client_;
  bool local_;
};

// "ACCESS_REQUIRED" for 401, "ACCESS_DENIED" for 403, nothing for any other status.
std::optional<LauncherError> access_status_error(int status);

// Whether a header value holds only visible ASCII (0x20 to 0x7E) and tabs.
bool is_header_text(std::string_view value);

// Whether a "content-type" value names JSON: the media type before any ";" is "application/json" in
// any letter case, and the value holds only visible ASCII and tabs.
bool is_json_content_type(std::optional<std::string_view> value);

// Why an answer's body could not be read whole.
struct BodyError {
  bool too_large = false;  // announced or received above the limit; else `failure` ended the read
  http::Failure failure{};
};

// The whole body, refused as soon as its announced length or the bytes received exceed `limit`; the
// buffer never grows past `limit`.
std::expected<std::string, BodyError> read_body(http::Response& response, std::size_t limit);

}  // namespace launcher::api
