/*
 * Builds HTTP clients bound to one checked base address and judges the catalog server's answers.
 * Creation parses the address, decides whether it is local, and turns an optional token into a
 * ready header; requests then reuse those stored values. Access verification sends a GET, then
 * checks status, content type, body size, JSON shape and finally the credential itself, stopping
 * at the first failure. The free functions at the end hold the shared rules for headers, error
 * mapping and bounded body reading.
 */
#include "catalog/api.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "catalog/api_internal.hpp"

namespace launcher::api {
namespace {

LauncherError invalid_api_url() {
  return {codes::INVALID_API_URL,
          "O endereço do catálogo precisa usar HTTPS ou uma conexão local, sem credenciais, parâmetros ou "
          "fragmentos."};
}

// "localhost", any address of 127.0.0.0/8, or ::1. An IPv4-mapped IPv6 address is not local: the
// rule names the loopback forms a server on this computer is reached by, nothing more.
bool is_local_host(std::string_view host) {
  if (host == "localhost") return true;
  // A parsed IPv6 host keeps its brackets, which inet_pton refuses, so "[::1]" becomes "::1"
  // first. A host of nothing but brackets is not local.
  const auto first = host.find_first_not_of("[]");
  const auto last = host.find_last_not_of("[]");
  if (first == std::string_view::npos) return false;
  // inet_pton needs a terminating NUL, which a string_view doesn't guarantee.
  const std::string literal(host.substr(first, last - first + 1));
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, literal.c_str(), address.data()) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, literal.c_str(), address.data()) != 1) return false;
  static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == loopback;
}

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The one "Bearer" token form: the service's prefix, then 43 characters of URL-safe Base64.
bool is_token(std::string_view token) {
  // The size is compared first, so taking the part after the prefix is always in range.
  return token.size() == token_prefix.size() + 43 && token.starts_with(token_prefix) &&
         std::ranges::all_of(token.substr(token_prefix.size()), is_token_character);
}

bool is_json_media_type(std::string_view value) {
  // Parameters are cut off before comparing, so "Application/JSON; charset=utf-8" is accepted.
  // Without a ";" find returns npos and the whole value is kept.
  auto media = value.substr(0, value.find(';'));
  const auto first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  constexpr std::string_view json = "application/json";
  return media.size() == json.size() && std::ranges::equal(media, json, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// The announced length, or none when absent or not a number. A number too large to hold counts as
// larger than any limit.
std::optional<std::uint64_t> announced_length(const http::Response& response) {
  const auto text = response.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  // The whole value must be digits: for "12abc" parsing stops at "a", short of the end, and the
  // length counts as not announced.
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return length;
}

bool is_lower_uuid_v4(std::string_view id) {
  const auto uuid = os::Uuid::parse(id);
  // The parser also takes upper-case, braced, unhyphenated and "urn:uuid:" forms. Writing the
  // value back and comparing admits just the lower-case hyphenated one.
  return uuid && uuid->version() == 4 && uuid->to_string() == id;
}

// Surrounding White_Space removed it is not empty, it has at most 120 scalar values, and none is a
// C0 or C1 control character. The JSON reader has already refused text that is not UTF-8.
bool is_acceptable_label(std::string_view label) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  std::int32_t offset = 0;
  std::size_t scalars = 0;
  bool visible = false;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    // The limit counts code points, not bytes: 120 letters of two bytes each pass at 240 bytes.
    if (++scalars > 120) return false;
    // One character that isn't white space is enough; an empty or all-blank label ends with false.
    visible = visible || !u_isUWhiteSpace(c);
  }
  return visible;
}

}  // namespace

Result<ApiClient> ApiClient::create(std::string_view base_address, std::optional<std::string> token,
                                    const ClientOptions& options) {
  auto base = url::parse(base_address);
  if (!base) return std::unexpected(invalid_api_url());
  const bool local = is_local_host(base->host);
  // The optionals are tested for presence, not content, so a bare trailing "?" or "#" is refused
  // as well.
  if (!base->username.empty() || !base->password.empty() || base->query || base->fragment) {
    return std::unexpected(invalid_api_url());
  }
  // Plain HTTP is accepted for a local host alone, so a token isn't sent unencrypted to another
  // computer.
  if (base->scheme != "https" && !(base->scheme == "http" && local)) return std::unexpected(invalid_api_url());

  std::optional<std::string> authorization;
  if (token) {
    // An absent token is allowed here, but a present one must have the right form, even for a
    // local address.
    auto header = bearer_header(std::move(*token));
    if (!header) return std::unexpected(header.error());
    authorization = std::move(*header);
  }
  auto client = http::Client::create({.connect_timeout = options.connect_timeout,
                                      .total_timeout = options.total_timeout,
                                      .ca_file = options.ca_file,
                                      .resolve = options.resolve});
  if (!client) return std::unexpected(access_transport_error(client.error()));
  return ApiClient(std::move(*base), std::move(authorization), std::move(*client), local);
}

Result<http::Request> ApiClient::get_with_query(std::string_view path, QueryPairs query) const {
  // A remote catalog without a token is refused before a request is built, with the same code a
  // 401 answer gives.
  if (!local_ && !authorization_) {
    return fail(codes::ACCESS_REQUIRED,
                "Conecte uma credencial válida para acessar o catálogo. Sua biblioteca local continua "
                "disponível.");
  }
  http::Request request{base_, {{"Accept", "application/json"}}};
  // The base path loses its trailing slashes and `path` brings its own leading one: "/v1/" and
  // "/api/access" give "/v1/api/access", and a base of "/" gives "/api/access".
  request.url.path = trim_base_url(base_.path);
  request.url.path.append(path);
  if (!query.empty()) {
    std::string text;
    // Names and values are encoded separately, so a "&" or "=" inside them can't split a pair:
    // ("q", "a b") and ("n", "1") give "q=a+b&n=1". With no pairs the query stays absent and no
    // "?" is written.
    for (const auto& [name, value] : query) {
      if (!text.empty()) text += '&';
      text += url::form_urlencode(name) + '=' + url::form_urlencode(value);
    }
    request.url.query = std::move(text);
  }
  if (authorization_) request.headers.emplace_back("authorization", *authorization_);
  return request;
}

http::Outcome<http::Response> ApiClient::send(const http::Request& request, const runtime::StopSignal& stop) const {
  return client_.send(request, stop);
}

Result<void> ApiClient::verify_access(const runtime::StopSignal& stop) const {
  constexpr std::size_t limit = 16'384;
  auto request = get("/api/access");
  if (!request) return std::unexpected(request.error());
  auto response = send(*request, stop);
  if (!response) return std::unexpected(access_transport_error(response.error()));
  const int status = response->status();
  // 401 and 403 have their own errors, so they are taken out before the general check for anything
  // but 200.
  if (auto refused = access_status_error(status)) return std::unexpected(std::move(*refused));
  if (status != 200) {
    return fail(codes::ACCESS_HTTP_ERROR,
                "O servidor respondeu com HTTP " + std::to_string(status) + " ao verificar o acesso.");
  }
  if (!is_json_content_type(response->header("content-type"))) return std::unexpected(invalid_access_response());
  auto body = read_body(*response, limit);
  if (!body) {
    // An oversized body means the server's answer is wrong, while any other read failure is a
    // transport problem and keeps the timeout distinction.
    if (body.error().too_large) return std::unexpected(invalid_access_response());
    return std::unexpected(access_transport_error(body.error().failure));
  }
  const auto access = json::read<ApiAccess>(*body);
  if (!access) return std::unexpected(invalid_access_response());
  // "local" stands for "no credential needed", which only a server on this computer may say, and only
  // to a client that offered none.
  if (std::holds_alternative<ApiAccessLocal>(*access)) {
    if (local_ && !authorization_) return {};
    return std::unexpected(invalid_access_response());
  }
  // Expiry is judged against this computer's clock at the moment of the check.
  if (!credential_acceptable(std::get<ApiAccessPrivate>(*access).credential, os::Timestamp::now())) {
    return std::unexpected(invalid_access_response());
  }
  return {};
}

std::string trim_base_url(std::string_view text) {
  const auto end = text.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1));
}

Result<std::string> bearer_header(std::string token) {
  if (!is_token(token))
    return fail(codes::INVALID_ACCESS_TOKEN, "A credencial informada não possui um formato válido.");
  return "Bearer " + token;
}

// None means the status is neither 401 nor 403, not that the request succeeded; callers must still
// check for the status they expect.
std::optional<LauncherError> access_status_error(int status) {
  if (status == 401) {
    return LauncherError{codes::ACCESS_REQUIRED,
                         "Conecte uma credencial válida para acessar o catálogo. Sua biblioteca local continua "
                         "disponível."};
  }
  if (status == 403) {
    return LauncherError{codes::ACCESS_DENIED,
                         "O servidor recusou o acesso ao catálogo. Sua biblioteca local continua disponível."};
  }
  return std::nullopt;
}

LauncherError access_transport_error(const http::Failure& failure) {
  constexpr char message[] = "Não foi possível verificar o acesso ao catálogo. Verifique a conexão e tente novamente.";
  // Only a timeout gets its own code; every other kind of failure is reported as a connection
  // error, with the same message.
  if (failure.kind == http::FailureKind::timeout) return {codes::ACCESS_TIMEOUT, message};
  return {codes::ACCESS_CONNECTION, message};
}

LauncherError invalid_access_response() {
  return {codes::INVALID_ACCESS_RESPONSE, "O servidor não confirmou uma credencial privada válida."};
}

bool credential_acceptable(const AccessCredential& credential, os::Timestamp now) {
  if (!is_lower_uuid_v4(credential.id) || !is_acceptable_label(credential.label)) return false;
  // Any `revoked_at` value refuses the credential, without being parsed. `created_at` must be a
  // readable time but isn't compared with `now`.
  if (credential.revoked_at || !os::parse_rfc3339(credential.created_at)) return false;
  if (!credential.expires_at) return true;
  const auto expires = os::parse_rfc3339(*credential.expires_at);
  // The expiry must lie strictly after `now`, so a credential expiring at this very moment is
  // refused, as is one whose expiry can't be parsed.
  return expires && *expires > now;
}

bool is_header_text(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_json_content_type(std::optional<std::string_view> value) {
  return value && is_header_text(*value) && is_json_media_type(*value);
}

std::expected<std::string, BodyError> read_body(http::Response& response, std::size_t limit) {
  const auto length = announced_length(response);
  // An announced length over the limit is refused before anything is read. The announcement isn't
  // relied on beyond that, since the loop counts the actual bytes.
  if (length && *length > limit) return std::unexpected(BodyError{.too_large = true});
  std::string body;
  // One allocation for an announced body, which the limit has already bounded.
  if (length) body.reserve(*length);
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(BodyError{.failure = std::move(chunk.error())});
    // An empty chunk marks the end of the body, so an empty body returns an empty string.
    if (chunk->empty()) return body;
    // The body never exceeds the limit, so the subtraction can't wrap, as adding the two sizes
    // might. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 is refused.
    if (chunk->size() > limit - body.size()) return std::unexpected(BodyError{.too_large = true});
    body.append(*chunk);
  }
}

}  // namespace launcher::api
