/*
 * Takes one updater request from settings to body bytes. `make_client` turns the update context
 * into a `ClientConfig`, lets the application's hook rewrite it, refuses what the HTTPS client
 * cannot honour and builds the client; `send` issues the request, and `read_body` drains the
 * answer under a byte limit. `https_only` travels beside the built client because `send` checks
 * the first address itself, while the redirect policy checks later hops. Failures of the HTTP
 * layer come back as HttpClient errors with that layer's detail appended.
 */
#include "transfer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace updater::transfer {
namespace {

namespace http = launcher::http;

// The token every updater request carries; the version part is fixed.
constexpr std::string_view user_agent = "launcher-updater/2.13.0";
constexpr std::size_t max_redirects = 10;

UpdaterError client_error(std::string what, const http::Failure& failure) {
  return UpdaterError::wrap(ErrorKind::HttpClient, what + ": " + failure.detail);
}

ClientConfig client_config(const UpdateContext& context, std::optional<std::chrono::milliseconds> request_timeout) {
  ClientConfig config;
  config.user_agent = user_agent;
  config.accept_invalid_certs = context.settings.dangerous_accept_invalid_certs;
  config.accept_invalid_hostnames = context.settings.dangerous_accept_invalid_hostnames;
  config.total_timeout = request_timeout;
  config.no_proxy = context.no_proxy;
  // `no_proxy` wins over a configured proxy: the proxy is copied only when it is off.
  if (!context.no_proxy) config.proxy = context.proxy;
  // The hook's return value replaces the whole config, so a hook that builds a fresh one loses the
  // timeout and user agent set above.
  return context.client_settings ? context.client_settings(std::move(config)) : config;
}

http::ClientSettings client_settings(const ClientConfig& config) {
  http::ClientSettings settings;
  // Assigned only when present, so that an absent value leaves the default of `ClientSettings` in
  // place; the other timeouts are copied even when empty.
  if (config.connect_timeout) settings.connect_timeout = *config.connect_timeout;
  settings.total_timeout = config.total_timeout;
  settings.read_timeout = config.read_timeout;
  settings.user_agent = config.user_agent;
  settings.ca_file = config.ca_file;
  if (config.follow_redirects) {
    // `https_only` is captured by value because the policy lives on in the client after the
    // config, a local of `make_client`, is gone.
    settings.redirect_policy = [https_only = config.https_only](const launcher::url::Url& next,
                                                                const std::vector<launcher::url::Url>& visited) {
      // With 10 addresses visited the next hop is still allowed; with 11 it is refused.
      return visited.size() <= max_redirects && (!https_only || next.scheme == "https");
    };
  }
  return settings;
}

// The HTTPS client has no switches for these; a request that asks for one is refused rather than
// sent with other settings than it asked for.
std::optional<std::string_view> unsupported_setting(const ClientConfig& config) {
  if (config.accept_invalid_certs) return "accepting invalid certificates";
  if (config.accept_invalid_hostnames) return "accepting invalid host names";
  if (config.proxy) return "a proxy";
  if (config.no_proxy) return "disabling the proxy";
  return std::nullopt;
}

}  // namespace

Outcome<Client> make_client(const UpdateContext& context, std::optional<std::chrono::milliseconds> request_timeout) {
  const auto config = client_config(context, request_timeout);
  // Checked after the hook has run, so a setting the hook adds is refused as well, and one it
  // clears no longer counts.
  if (const auto setting = unsupported_setting(config)) {
    return failure(UpdaterError::wrap(
        ErrorKind::HttpClient, "error building the HTTPS client: " + std::string(*setting) + " is not supported"));
  }
  auto client = http::Client::create(client_settings(config));
  if (!client) return failure(client_error("error building the HTTPS client", client.error()));
  return Client{std::move(*client), config.https_only};
}

Outcome<http::Response> send(const Client& client, const launcher::url::Url& url, const Headers& headers,
                             const launcher::runtime::StopSignal& stop) {
  const auto what = "error sending request for url (" + url.href() + ")";
  if (client.https_only && url.scheme != "https") {
    return failure(UpdaterError::wrap(ErrorKind::HttpClient, what + ": URL scheme is not allowed"));
  }
  auto response = client.http.send({url, headers}, stop);
  if (!response) return failure(client_error(what, response.error()));
  return std::move(*response);
}

std::optional<std::uint64_t> declared_length(const http::Response& response) {
  const auto header = response.header("content-length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
  // The whole header must be a number: "12, 12" stops at the comma and a value above 64 bits
  // overflows. Both count as no declared length, not as an error.
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return length;
}

Outcome<std::vector<std::uint8_t>> read_body(http::Response& response, std::uint64_t limit,
                                             const ChunkCallback& on_chunk, const launcher::runtime::StopSignal& stop) {
  const auto declared = declared_length(response);
  if (declared && *declared > limit) return failure(UpdaterError::response_too_large(limit));
  std::vector<std::uint8_t> body;
  bool too_large = false;
  auto read = response.read([&](std::string_view chunk) {
    // `body.size()` never exceeds `limit`, so the subtraction cannot wrap, whereas adding the
    // sizes might. With a limit of 10 and 8 bytes held, a chunk of 2 is kept and one of 3 ends the
    // read.
    if (chunk.size() > limit - body.size()) {
      too_large = true;
      return false;
    }
    // Grow by doubling, never past the limit, rather than trusting the declared length.
    if (body.size() + chunk.size() > body.capacity()) {
      // With a limit of 100, 64 bytes held at capacity 64 and a chunk of 10, doubling asks for 128
      // and the limit cuts it to 100. The result still fits the chunk because of the check above.
      body.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(body.capacity() * 2, body.size() + chunk.size()), limit)));
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    if (on_chunk && !stop.stop_requested()) on_chunk(chunk.size(), declared);
    return true;
  });
  // Tested before `read`, so that the limit is what gets reported, whatever the aborted read
  // itself returned.
  if (too_large) return failure(UpdaterError::response_too_large(limit));
  if (!read) return failure(client_error("error reading the response body", read.error()));
  return body;
}

bool same_header_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // `std::tolower` is undefined for negative values other than EOF, which a plain `char` above
    // 0x7f can be; hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

Headers with_accept(Headers headers, std::string_view accept) {
  const bool has_accept = std::any_of(headers.begin(), headers.end(),
                                      [](const auto& header) { return same_header_name(header.first, "Accept"); });
  if (!has_accept) headers.emplace_back("Accept", accept);
  return headers;
}

}  // namespace updater::transfer
