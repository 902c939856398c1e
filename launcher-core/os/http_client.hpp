#pragma once
// The HTTP(S) client every network caller builds on. It sends GET requests and hands back the raw
// status, headers and body bytes (nothing is decoded), follows a redirect only when the caller's policy
// accepts that hop, and ends every wait at once when the caller's stop signal fires. Failures carry
// their kind, so each caller maps them to its own error codes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "runtime/stop_signal.hpp"

namespace launcher::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class FailureKind {
  request,      // the request could not be built (settings, URL, headers)
  connect,      // no answer head: name resolution, connection, TLS, sending, a malformed head
  certificate,  // no answer head: the server's certificate was not trusted, or not for this host
  timeout,      // a connect, total or inactivity time-out, whenever it struck
  redirect,     // the redirect policy refused a hop, or its target was not a URL
  body,         // the connection failed while the body was arriving
  cancelled,    // the stop signal fired
  aborted,      // the body callback asked to stop
};

struct Failure {
  FailureKind kind;
  std::string detail;  // for diagnosis only
};

template <class T>
using Outcome = std::expected<T, Failure>;

// Decides one redirect hop: `next` is the absolute target, `visited` every URL of the chain so far
// (the first request's URL included). Returning false ends the request with a redirect failure.
using RedirectPolicy = std::function<bool(const url::Url& next, const std::vector<url::Url>& visited)>;

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // From sending the request until the body has been read, redirects included. None: unbounded.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // The longest wait for the next bytes of the answer. None: unbounded.
  std::optional<std::chrono::milliseconds> read_timeout{};
  // None: redirects are not followed and a 3xx reaches the caller as it is.
  RedirectPolicy redirect_policy{};
  std::string user_agent{};  // no User-Agent header when empty
  // Trust only this CA file instead of the system's certificates (tests).
  std::optional<std::filesystem::path> ca_file{};
  // Trust the certificates of this PEM file as well, beside the system's (or `ca_file`'s): a test or
  // mirror CA. A file that holds no readable certificate fails `Client::create`.
  std::optional<std::filesystem::path> extra_ca_file{};
  // Fixed addresses for host names, each "host:port:address" (tests).
  std::vector<std::string> resolve{};
};

struct Request {
  url::Url url;
  Headers headers;
};

namespace detail {
struct ClientShared;
struct Transfer;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // Every header of the answer in order, names and values as received.
  const Headers& headers() const;
  // The first value of a header, its name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The URL that gave this answer, after the redirects that were followed.
  const url::Url& url() const;

  // The next bytes of the body: at least one byte, or an empty view at the end of the body. The view
  // stays valid until the next call. After a failure every later call gives the same failure.
  Outcome<std::string_view> next_chunk();
  // Passes every chunk to `on_chunk` until the end of the body; `on_chunk` returns false to stop,
  // which ends the read with an `aborted` failure.
  Outcome<void> read(const std::function<bool(std::string_view)>& on_chunk);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  // Connections, TLS sessions and name lookups are shared by the requests of one client.
  static Outcome<Client> create(ClientSettings settings);

  // Sends a GET and waits for the head of the final answer (any status). The stop signal ends this
  // wait and every later wait of the response at once.
  Outcome<Response> send(const Request& request, runtime::StopSignal stop = {}) const;

 private:
  explicit Client(std::shared_ptr<const detail::ClientShared> shared);
  std::shared_ptr<const detail::ClientShared> shared_;
};

// An optional "+", then decimal digits whose value fits in 64 bits; none otherwise.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// "bytes <first>-<last>/<total>" of a Content-Range header, each number as `parse_decimal` reads it.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view header);

}  // namespace launcher::http
