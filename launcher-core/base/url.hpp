#pragma once
// URLs of the http and https schemes, parsed and written as web browsers do (WHATWG URL Standard), so
// that the text we compare, template and send is the normalised form every peer agrees on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::url {

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded, empty when absent
  std::string password;                 // percent-encoded, empty when absent
  std::string host;                     // a lower-case domain, a dotted IPv4 address or a bracketed IPv6 address
  std::optional<std::uint16_t> port;    // absent when the scheme's default port was given or implied
  std::string path;                     // percent-encoded, always begins with "/"
  std::optional<std::string> query;     // without its "?"; present but empty for a bare "?"
  std::optional<std::string> fragment;  // without its "#"; present but empty for a bare "#"

  // The serialized URL.
  std::string href() const;
  // The port a connection uses: the explicit one or the scheme's default.
  std::uint16_t effective_port() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Why a text is not a URL, in English (for example "relative URL without a base"). It is no error record of
// the system: each caller reports the failure with its own code.
struct ParseError {
  std::string reason;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using Parsed = std::expected<T, ParseError>;

// Parses `input`, relative to `base` when one is given. Only the http and https schemes are accepted.
Parsed<Url> parse(std::string_view input, const Url* base = nullptr);

// Appends `text` to `out`, each byte for which `in_set` holds written as "%XX" (upper-case hex digits).
void percent_encode(std::string& out, std::string_view text, bool (*in_set)(unsigned char));

// One name or value of an application/x-www-form-urlencoded query ("a b&c" -> "a+b%26c").
std::string form_urlencode(std::string_view text);

}  // namespace launcher::url
