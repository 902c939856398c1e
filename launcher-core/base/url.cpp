/*
 * Parses http and https URLs, alone or against a base, into the parts of a `Url`, and writes them
 * back as text. parse() cleans the input and runs a `Parser` over it, whose cursor moves forward
 * through scheme, authority, path, query and fragment. Hosts take their own route through
 * parse_host(), which settles on an IPv6 address, an IPv4 address or an ASCII domain. User name,
 * password, path, query and fragment are stored already percent-encoded, so href() only has to
 * join the parts.
 */
#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

namespace launcher::url {
namespace {

using Path = std::vector<std::string>;

std::unexpected<ParseError> refuse(std::string_view reason) { return std::unexpected(ParseError{std::string(reason)}); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_ascii_hex() accepts; others give meaningless numbers, so callers
// test first.
int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : lower(c) - 'a' + 10; }
bool is_slash(char c) { return c == '/' || c == '\\'; }  // special schemes treat "\" as "/"

std::string lower_copy(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool contains(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The percent-encode sets, each the one before plus a few characters.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// None of these sets contains "%", so an escape already present in the input passes through
// unchanged instead of being encoded twice.
bool in_fragment_set(unsigned char c) { return in_c0_set(c) || contains(" \"<>`", c); }
bool in_query_set(unsigned char c) { return in_c0_set(c) || contains(" \"#<>'", c); }  // special-query set
bool in_path_set(unsigned char c) { return in_c0_set(c) || contains(" \"#<>?^`{}", c); }
bool in_userinfo_set(unsigned char c) { return in_path_set(c) || contains("/:;=@[\\]|", c); }

// A "%" without two hexadecimal digits behind it stays as it is: "%41" gives "A", while "%4" and
// "%zz" come out unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Always gives at least one part, since empty text yields one empty part, so callers may use
// back() at once. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// ---- IPv4 ----

// A number of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and counts as 0. A lone "0" is too short for either prefix and is
  // read as decimal, while "08" is octal and fails on its "8".
  if (text.size() >= 2 && text[0] == '0' && lower(text[1]) == 'x') {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool valid = radix == 16 ? is_ascii_hex(c) : (c >= '0' && c < static_cast<char>('0' + radix));
    if (!valid) return std::nullopt;
    // Anything above 2^32 is refused by the caller; saturating keeps long inputs from wrapping around.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(hex_value(c)), 1ULL << 40);
  }
  return value;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored. "example.08" also
// answers true, so parse_host() refuses it as a bad address instead of accepting it as a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();  // only the "0x" form parses without being all digits
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave over. In "127.1" it may take
  // 24 bits, so the limit is 2^24 and the address becomes 127.0.0.1.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // The earlier numbers take one byte each from the top: shifts of 24, 16 and 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // The index just after the zero piece that stands for "::"; the pieces from there on belong at
  // the end of the address.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives '\0' past the end, so looking ahead needs no bounds check. A real '\0' in the input
  // looks the same, which is why end() is asked as well.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto end = [&] { return p >= input.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!end()) {
    // Input is left although all eight pieces are filled.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !end()) {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits just read as hexadecimal are really the first decimal number, so go back and
      // read them again.
      p -= length;
      int numbers_seen = 0;
      while (!end()) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (end() || !is_ascii_digit(at(p))) return std::nullopt;
        int octet = -1;
        while (!end() && is_ascii_digit(at(p))) {
          const int digit = at(p) - '0';
          if (octet == 0) return std::nullopt;  // no leading zeros
          octet = octet < 0 ? digit : octet * 10 + digit;
          if (octet > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 1 and 2 make 0x0102, and `piece` moves on after every
        // second one.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + octet);
        if (++numbers_seen % 2 == 0) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':' && !end()) {
      ++p;
      // A single ":" must be followed by another piece or a second ":", so "1:" is refused.
      if (end()) return std::nullopt;
    } else if (!end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, and swaps zeros into their
    // places. For "1::2", `piece` is 3 and `*compress` is 2, so one swap takes the 2 from index 2
    // to index 7.
    std::size_t swaps = piece - *compress;
    for (std::size_t target = 7; target != 0 && swaps > 0; --target, --swaps) {
      std::swap(address[target], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting from a length of 1 keeps a single zero piece from being shortened, and the strict
    // comparison keeps the first of two equal runs.
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its ":", so one more completes the "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit, so 0x0001 gives "1" and a zero piece
      // gives "0".
      if (leading && nibble == 0 && shift > 0) continue;
      leading = false;
      out += digits[nibble];
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Domains ----

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool plain_ascii = std::none_of(domain.begin(), domain.end(), [](char c) { return c & 0x80; });
  const auto labels = split(domain, '.');
  // A label that is already in Punycode goes through ICU even in plain ASCII text, because its
  // encoded content has to be checked too.
  const bool punycode = std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
    return label.size() >= 4 && lower_copy(label.substr(0, 4)) == "xn--";
  });
  if (plain_ascii && !punycode) return lower_copy(domain);  // UTS 46 maps ASCII to its lower case only

  UErrorCode status = U_ZERO_ERROR;
  // Opened on first use and kept for the rest of the process.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(255, '\0');
  // If the result does not fit, the first round only learns the length it needs and the second
  // writes it. `status` is reset each time because ICU functions do nothing when handed a failure.
  for (int round = 0; round < 2; ++round) {
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    break;
  }
  // Browsers check neither hyphens nor DNS lengths.
  constexpr uint32_t tolerated = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                 UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports an invalid name in `info.errors`, not in `status`, so both have to be looked at.
  if ((info.errors & ~tolerated) != 0 || out.empty()) return std::nullopt;
  return out;
}

// "%" is in the set, so a "%" that is still there after decoding refuses the host.
bool is_forbidden_domain_char(unsigned char c) { return c <= 0x20 || c == 0x7F || contains("#%/:<>?@[\\]^|", c); }

// The order matters. Decoding comes before the character check, so "a%2Fb" is refused for its "/".
// The IPv4 test sees the converted text, so digits that ICU maps to ASCII count as digits.
Parsed<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return refuse("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return refuse("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  const auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return refuse("invalid international domain name");
  if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return is_forbidden_domain_char(c); })) {
    return refuse("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return refuse("invalid IPv4 address");
    return *address;
  }
  return *ascii;
}

// ---- The parser ----

struct Scheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr std::array<Scheme, 2> schemes{{{"http", 80}, {"https", 443}}};

// None for any other scheme, which is also how Parser::run() recognizes one it does not support.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& known : schemes) {
    if (known.name == scheme) return known.default_port;
  }
  return std::nullopt;
}

// The encoded spellings must match as well, because path() leaves "%2e" undecoded in its segment.
bool is_single_dot(std::string_view segment) { return segment == "." || lower_copy(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
  const auto lowered = lower_copy(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The reverse of the joining in finish(): "/a/b" gives "a" and "b", and "/" gives one empty
// segment. The text must begin with "/".
Path split_path(std::string_view serialized) {
  Path path;
  for (const auto segment : split(serialized.substr(1), '/')) path.emplace_back(segment);
  return path;
}

// Good for one run() only, since finish() moves the result out. `base_` is not owned and must stay
// alive until run() returns. Each step leaves the cursor `p_` where the next one expects it and
// ends by calling that step.
class Parser {
 public:
  Parser(std::string input, const Url* base) : s_(std::move(input)), base_(base) {}

  Parsed<Url> run() {
    if (auto scheme_end = scheme_length(); scheme_end > 0) {
      url_.scheme = lower_copy(std::string_view(s_).substr(0, scheme_end));
      if (!default_port(url_.scheme)) return refuse("unsupported URL scheme");
      p_ = scheme_end + 1;
      // With the same scheme as the base and no "//" behind it, the scheme adds nothing: "http:c"
      // against an http base is read like "c".
      if (base_ != nullptr && base_->scheme == url_.scheme && !(at(p_) == '/' && at(p_ + 1) == '/')) {
        return relative();
      }
      while (is_slash(at(p_))) ++p_;
      return authority();
    }
    if (base_ == nullptr) return refuse("relative URL without a base");
    url_.scheme = base_->scheme;
    return relative();
  }

 private:
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool end(std::size_t i) const { return i >= s_.size(); }

  // The length of a leading "scheme:" without its colon, or 0 when the input has none.
  std::size_t scheme_length() const {
    if (!is_ascii_alpha(at(0))) return 0;
    std::size_t i = 1;
    while (!end(i) && (is_ascii_alpha(s_[i]) || is_ascii_digit(s_[i]) || contains("+-.", s_[i]))) ++i;
    // Dots and digits may be part of a scheme, so "localhost:8080" counts as one named
    // "localhost", and run() refuses it as unsupported.
    return at(i) == ':' && !end(i) ? i : 0;
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Two leading slashes start a new authority, and one replaces the whole path but keeps the
  // base's authority. Anything else builds on the base's path.
  Parsed<Url> relative() {
    if (!end(p_) && is_slash(s_[p_])) {
      ++p_;
      if (!end(p_) && is_slash(s_[p_])) {
        while (is_slash(at(p_))) ++p_;
        return authority();
      }
      copy_authority_from_base();
      return path();
    }
    copy_authority_from_base();
    // Against "/a/b?x", an empty input keeps path and query, "?y" replaces only the query, and "c"
    // drops the query and the last segment to give "/a/c". The base's fragment is never taken
    // over.
    path_ = split_path(base_->path);
    url_.query = base_->query;
    if (end(p_)) return finish();
    if (s_[p_] == '?') return query();
    if (s_[p_] == '#') return fragment();
    url_.query.reset();
    if (!path_.empty()) path_.pop_back();
    return path();
  }

  Parsed<Url> authority() {
    std::size_t stop = p_;
    while (!end(stop) && !is_slash(s_[stop]) && s_[stop] != '?' && s_[stop] != '#') ++stop;
    std::string_view buffer = std::string_view(s_).substr(p_, stop - p_);
    p_ = stop;
    // The last "@" ends the user information, and earlier ones are encoded: "a@b@h" has the user
    // name "a%40b" and the host "h".
    if (const auto at_sign = buffer.rfind('@'); at_sign != std::string_view::npos) {
      const auto userinfo = buffer.substr(0, at_sign);
      const auto colon = userinfo.find(':');
      percent_encode(url_.username, userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) percent_encode(url_.password, userinfo.substr(colon + 1), in_userinfo_set);
      buffer.remove_prefix(at_sign + 1);
      if (buffer.empty()) return refuse("empty host");
    }
    // The port follows the last ":" outside the brackets of an IPv6 address.
    std::size_t colon = std::string_view::npos;
    // The scan stops at the first ":" outside brackets. "[::1]:80" is therefore split behind the
    // "]", while "h:1:2" leaves "1:2" as the port, which parse_port() refuses.
    bool in_brackets = false;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (buffer[i] == '[') in_brackets = true;
      if (buffer[i] == ']') in_brackets = false;
      if (buffer[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const auto host_text = buffer.substr(0, colon);
    if (host_text.empty()) return refuse("empty host");
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(host.error());
    url_.host = std::move(*host);
    if (colon != std::string_view::npos) {
      if (auto refused = parse_port(buffer.substr(colon + 1)); !refused) return std::unexpected(refused.error());
    }
    // path() expects the cursor behind the slash that opens the path. Just one is skipped, so a
    // second slash becomes an empty segment.
    if (is_slash(at(p_)) && !end(p_)) ++p_;
    return path();
  }

  Parsed<void> parse_port(std::string_view text) {
    if (text.empty()) return {};
    if (!std::all_of(text.begin(), text.end(), is_ascii_digit)) return refuse("invalid port number");
    std::uint32_t value = 0;
    for (const char c : text) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so a long number is refused before it can wrap around.
      if (value > 65535) return refuse("invalid port number");
    }
    if (value != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
    return {};
  }

  Parsed<Url> path() {
    std::string buffer;
    while (true) {
      const char c = at(p_);
      const bool done = end(p_) || is_slash(c) || c == '?' || c == '#';
      if (!done) {
        percent_encode(buffer, std::string_view(&s_[p_], 1), in_path_set);
        ++p_;
        continue;
      }
      const bool slash = !end(p_) && is_slash(c);
      if (is_double_dot(buffer)) {
        if (!path_.empty()) path_.pop_back();
        // Dots at the very end still name a directory, so an empty segment keeps the final slash:
        // "/a/b/.." becomes "/a/", not "/a".
        if (!slash) path_.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) path_.emplace_back();
      } else {
        path_.push_back(std::move(buffer));
      }
      // The buffer may have been moved from, and clear() brings it back to a known state.
      buffer.clear();
      if (end(p_)) return finish();
      if (c == '?') return query();
      if (c == '#') return fragment();
      ++p_;
    }
  }

  Parsed<Url> query() {
    const std::size_t stop = std::min(s_.find('#', p_ + 1), s_.size());
    // Set even when nothing follows the "?", so that href() writes an empty query back, unlike a
    // missing one.
    url_.query.emplace();
    percent_encode(*url_.query, std::string_view(s_).substr(p_ + 1, stop - p_ - 1), in_query_set);
    p_ = stop;
    return end(p_) ? finish() : fragment();
  }

  Parsed<Url> fragment() {
    url_.fragment.emplace();
    percent_encode(*url_.fragment, std::string_view(s_).substr(p_ + 1), in_fragment_set);
    return finish();
  }

  // Each segment gets a "/" in front, so the stored path always begins with one, as split_path()
  // needs when this `Url` serves as a base.
  Parsed<Url> finish() {
    url_.path.clear();
    for (const auto& segment : path_) url_.path += "/" + segment;
    if (url_.path.empty()) url_.path = "/";
    return std::move(url_);
  }

  std::string s_;
  const Url* base_;
  std::size_t p_ = 0;
  Url url_;
  Path path_;
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean(std::string_view input) {
  // Compared as unsigned, because bytes of non-ASCII text can be negative as `char` and would be
  // trimmed too.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + "://";
  // A password without a user name still needs the "@", and gives ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A parsed `Url` has a `port` only if it differs from the scheme's default. An unknown scheme
// without a port gives 0.
std::uint16_t Url::effective_port() const { return port.value_or(default_port(scheme).value_or(0)); }

Parsed<Url> parse(std::string_view input, const Url* base) { return Parser(clean(input), base).run(); }

// Appends to `out` and works byte by byte, so a character of several UTF-8 bytes becomes several
// escapes: C3 A9 gives "%C3%A9".
void percent_encode(std::string& out, std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      // Here the set is everything outside letters, digits and "*-._", so "%" and "+" are encoded
      // too and a literal "+" cannot be mistaken for a space.
      percent_encode(out, std::string_view(&c, 1), [](unsigned char b) {
        return !(is_ascii_alpha(static_cast<char>(b)) || is_ascii_digit(static_cast<char>(b)) || contains("*-._", b));
      });
    }
  }
  return out;
}

}  // namespace launcher::url
