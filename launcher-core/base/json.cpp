/*
 * Reads and writes JSON text, and converts native byte strings to and from UTF-16 units. Reading
 * has two stages: `Reader::load` has nlohmann's parser validate the whole text, then the other
 * methods move a cursor over that same text and lean on the validation instead of checking syntax
 * again. A successful `load` must therefore come first. Strings are handed out as views, either
 * into the loaded text or into blocks the reader owns, so they last only as long as that text and
 * until the next `load`. The writer appends to one buffer and checks UTF-8 as it goes.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace launcher {
namespace {

// Length of the valid UTF-8 sequence at the start of `p` (1 to 4) with its code point, or 0 when the
// bytes are no valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(const unsigned char* p, std::size_t n, char32_t& cp) {
  // The first byte is read without a check, so `n` must be at least 1.
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
    // The second byte's range is narrowed where the lead alone does not settle validity: E0 and F0
    // would allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length is compared first, so a sequence cut off at the end of the text is refused before
  // `p[1]` is read.
  if (n < len || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives U+00E9.
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  return len;
}

// Surrogates are not refused here: U+D800 becomes ED A0 80, which `OsString::native` relies on for
// lone units.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_high_surrogate(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

OsString OsString::from_native(std::string_view bytes) {
  OsString result;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(p + i, bytes.size() - i, cp);
    if (len == 0) {
      // A byte that does not decode is at least 0x80, so it lands in DC80..DCFF, the range
      // `native` turns back into single bytes: FF becomes DCFF. Only one byte is consumed, so
      // decoding resumes at the very next one.
      result.units.push_back(static_cast<char16_t>(0xdc00 + p[i]));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is F600; its upper ten bits give D83D and its lower ten DE00.
      result.units.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      result.units.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      result.units.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return result;
}

std::string OsString::native() const {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // Pairs must be tested before the DC80..DCFF range, since a valid low half can lie in it: D83D
    // DC80 is U+1F480, not a stray byte 80.
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xd800) << 10) + (char32_t{units[++i]} - 0xdc00));
    } else if (u >= 0xdc80 && u <= 0xdcff) {
      out += static_cast<char>(u - 0xdc00);  // a byte that from_native could not decode
    } else {
      append_utf8(out, u);  // any other lone surrogate keeps its three-byte form
    }
  }
  return out;
}

namespace json {

namespace {

// Accepts every event of nlohmann's parser (iterative, validating) and keeps nothing: the text is only
// checked here, and read afterwards by the Reader itself. The parser keeps a few bytes per open level,
// so nesting has a hard limit here too, far above the depth that values read may have: only skipped
// values come near it, and a text of brackets alone cannot make the check cost more than the text.
struct Validator {
  static constexpr std::size_t max_nesting = 1'000'000;
  std::size_t depth = 0;

  using Json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool key(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return false; }
  // Returning false makes the parser stop, so too deep a text fails to load.
  bool start_object(std::size_t) { return ++depth <= max_nesting; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return ++depth <= max_nesting; }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a hexadecimal digit, which the parser has already ensured. Setting bit 0x20 folds upper
// case into lower: 'A' becomes 'a' and yields 10.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

char32_t hex4(std::string_view text, std::size_t at) {
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 4) | hex_value(text[at + i]);
  return value;
}

constexpr std::size_t string_block_bytes = 64 * 1024;

}  // namespace

bool Reader::load(std::string_view text) {
  // State is cleared first, so a failed load leaves no text behind. Clearing the blocks also ends
  // the life of decoded strings handed out earlier.
  text_ = {};
  pos_ = 0;
  depth_ = 0;
  blocks_.clear();
  block_used_ = block_size_ = 0;
  // The parser skips a byte-order mark and takes a zero byte for the end of the text; strict JSON
  // allows neither, and a zero byte can stand nowhere in valid JSON.
  if (text.starts_with("\xEF\xBB\xBF") || std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  Validator validator;
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &validator)) return false;
  // Set only once the whole text has passed, because the other methods index into it without
  // bounds checks.
  text_ = text;
  return true;
}

// Commas and colons count as space because the parser has already checked their places; the cursor
// can thus step from one value or key straight to the next.
std::size_t Reader::after_space(std::size_t at) const {
  while (at < text_.size() && (is_space(text_[at]) || text_[at] == ',' || text_[at] == ':')) ++at;
  return at;
}

// The first character settles every kind except numbers, which are scanned to their end. `end` is
// written only for numbers, and `bits` only for integers that fit; both may be null.
TokenKind Reader::kind_at(std::size_t at, std::uint64_t* bits, std::size_t* end) const {
  switch (text_[at]) {
    case 'n':
      return TokenKind::Null;
    case 't':
      return TokenKind::True;
    case 'f':
      return TokenKind::False;
    case '"':
      return TokenKind::String;
    case '{':
      return TokenKind::ObjectStart;
    case '}':
      return TokenKind::ObjectEnd;
    case '[':
      return TokenKind::ArrayStart;
    case ']':
      return TokenKind::ArrayEnd;
    default:
      break;
  }
  std::size_t stop = at;
  bool integral = true;
  // `strchr` also matches a zero byte, but `load` has refused any text containing one.
  for (; stop < text_.size() && std::strchr("-+0123456789.eE", text_[stop]) != nullptr; ++stop) {
    if (text_[stop] == '.' || text_[stop] == 'e' || text_[stop] == 'E') integral = false;
  }
  if (end != nullptr) *end = stop;
  // As the parser has it: "-0", fractions, exponents and integers out of 64-bit range are no integers.
  const char* first = text_.data() + at;
  const char* last = text_.data() + stop;
  std::uint64_t value = 0;
  if (integral && text_[at] == '-') {
    std::int64_t negative = 0;
    if (std::from_chars(first, last, negative).ec != std::errc{} || negative == 0) return TokenKind::Float;
    // Negative values travel as their two's-complement pattern: -1 is stored as sixty-four one
    // bits, and the returned kind tells the caller to read it as signed.
    value = static_cast<std::uint64_t>(negative);
  } else if (!integral || std::from_chars(first, last, value).ec != std::errc{}) {
    return TokenKind::Float;
  }
  if (bits != nullptr) *bits = value;
  return text_[at] == '-' ? TokenKind::Negative : TokenKind::Unsigned;
}

// `at` is the opening quote and `end` receives the position after the closing one. `at` is taken
// by value, so callers may pass the same variable for both.
std::string_view Reader::string_at(std::size_t at, std::size_t& end) const {
  std::size_t close = at + 1;
  bool escaped = false;
  // The parser has guaranteed a closing quote. Stepping over the character after a backslash keeps
  // an escaped quote from ending the string.
  while (text_[close] != '"') {
    if (text_[close] == '\\') {
      escaped = true;
      ++close;
    }
    ++close;
  }
  end = close + 1;
  const std::string_view raw = text_.substr(at + 1, close - at - 1);
  // Without escapes nothing is copied, and the view points into the loaded text.
  if (!escaped) return raw;
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      decoded += raw[i];
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 'b':
        decoded += '\b';
        break;
      case 'f':
        decoded += '\f';
        break;
      case 'n':
        decoded += '\n';
        break;
      case 'r':
        decoded += '\r';
        break;
      case 't':
        decoded += '\t';
        break;
      case 'u': {
        char32_t cp = hex4(raw, i + 1);
        i += 4;
        if (is_high_surrogate(static_cast<char16_t>(cp))) {  // the parser checked that a low one follows
          // `i` is on the last digit of the first escape, so the second one's digits start three
          // further on, past its backslash and 'u'. Adding 6 then leaves `i` on its last digit.
          cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4(raw, i + 3) - 0xdc00);
          i += 6;
        }
        append_utf8(decoded, cp);
        break;
      }
      default:
        decoded += c;  // '"', '\\' and '/'
    }
  }
  // Kept until the next load, packed into blocks so that the views handed out never move.
  if (decoded.size() > block_size_ - block_used_) {
    // A full block is never enlarged, since that would move strings already handed out. A string
    // over 64 KiB gets a block of exactly its own size.
    block_size_ = std::max(string_block_bytes, decoded.size());
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    block_used_ = 0;
  }
  // A block exists here: an escape decodes to at least one byte, and the free space is zero after
  // `load`, so the first escaped string has opened one.
  char* kept = blocks_.back().get() + block_used_;
  std::memcpy(kept, decoded.data(), decoded.size());
  block_used_ += decoded.size();
  return {kept, decoded.size()};
}

// Returns the position just after the value that starts at `at`, without moving the cursor.
std::size_t Reader::skip_at(std::size_t at) const {
  std::size_t end = 0;
  const TokenKind kind = kind_at(at, nullptr, &end);
  switch (kind) {
    case TokenKind::Null:
    case TokenKind::True:
      return at + 4;
    case TokenKind::False:
      return at + 5;
    case TokenKind::String:
      string_at(at, end);
      return end;
    case TokenKind::ObjectStart:
    case TokenKind::ArrayStart:
      break;
    default:
      return end;
  }
  // A container: a count of open brackets, strings passed over without decoding them.
  std::size_t open = 0;
  // Both bracket types share one count because the parser has already matched them. In `{"a":[1]}`
  // the count runs 1, 2, 1, 0, and the scan ends after the last brace.
  for (;; ++at) {
    const char c = text_[at];
    if (c == '"') {
      for (++at; text_[at] != '"'; ++at) {
        if (text_[at] == '\\') ++at;
      }
    } else if (c == '[' || c == '{') {
      ++open;
    } else if ((c == ']' || c == '}') && --open == 0) {
      return at + 1;
    }
  }
}

TokenKind Reader::peek() const { return kind_at(after_space(pos_)); }

// On another kind of value this returns false and leaves the cursor in place, as the other typed
// reads here do, so a caller can try a different type.
bool Reader::null() {
  const std::size_t at = after_space(pos_);
  if (kind_at(at) != TokenKind::Null) return false;
  pos_ = at + 4;
  return true;
}

bool Reader::boolean(bool& out) {
  const std::size_t at = after_space(pos_);
  const TokenKind kind = kind_at(at);
  if (kind != TokenKind::True && kind != TokenKind::False) return false;
  out = kind == TokenKind::True;
  pos_ = skip_at(at);
  return true;
}

bool Reader::string(std::string_view& out) {
  const std::size_t at = after_space(pos_);
  if (kind_at(at) != TokenKind::String) return false;
  out = string_at(at, pos_);
  return true;
}

bool Reader::enter(TokenKind kind) {
  const std::size_t at = after_space(pos_);
  // The depth limit gives the same false as a wrong kind. `next_member` and `end_array` lower the
  // depth again when they close the container.
  if (kind_at(at) != kind || depth_ == max_depth) return false;
  ++depth_;
  pos_ = at + 1;
  return true;
}

bool Reader::begin_object() { return enter(TokenKind::ObjectStart); }

// False means that the closing brace was consumed, so an object needs no separate end call. After
// true, the caller must read or skip the value before asking again, or that value would be taken
// for a key.
bool Reader::next_member(std::string_view& key) {
  const std::size_t at = after_space(pos_);
  if (text_[at] == '}') {
    pos_ = at + 1;
    --depth_;
    return false;
  }
  key = string_at(at, pos_);
  return true;
}

bool Reader::begin_array() { return enter(TokenKind::ArrayStart); }

bool Reader::end_array() {
  const std::size_t at = after_space(pos_);
  // Fails while elements remain, so each one must be read or skipped first.
  if (kind_at(at) != TokenKind::ArrayEnd) return false;
  pos_ = at + 1;
  --depth_;
  return true;
}

// Skipped values are not held to the depth limit: a scan over the whole value, never a descent.
void Reader::skip() { pos_ = skip_at(after_space(pos_)); }

// Looks ahead without moving the cursor, so a caller can pick a type by its tag and then read the
// same object from its start. Keys are compared after decoding their escapes.
bool Reader::object_tag(std::string_view key, std::string_view& tag) const {
  std::size_t at = after_space(pos_);
  if (kind_at(at) != TokenKind::ObjectStart) return false;
  bool found = false;
  for (at = after_space(at + 1); text_[at] != '}'; at = after_space(at)) {
    const bool named = string_at(at, at) == key;
    at = after_space(at);
    if (named) {
      // A repeated key is refused even when both values agree. `tag` may already be set by then,
      // so it counts only when the result is true.
      if (found || kind_at(at) != TokenKind::String) return false;
      found = true;
      tag = string_at(at, at);
    } else {
      at = skip_at(at);
    }
  }
  return found;
}

void Writer::string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out_.push_back('"');
  // Plain bytes are copied in runs, broken only by a character that needs an escape; multi-byte
  // sequences are checked and stay in the run unchanged.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = decode_utf8(p + i, n - i, cp);
      if (len == 0) return fail();
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out_.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(hex[c >> 4]);
        out_.push_back(hex[c & 0xf]);
    }
    // The next run starts after the escaped byte, which has been written already.
    run = ++i;
  }
  out_.append(text.data() + run, n - run);
  out_.push_back('"');
}

void Writer::integer(std::uint64_t value) {
  // Twenty characters suffice for either overload: 18446744073709551615 has twenty digits, and
  // -9223372036854775808 nineteen plus the sign.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void Writer::integer(std::int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

// The name is copied without escaping, so it must contain no character that needs it. `first`
// belongs to the caller and must start as true for each object.
void Writer::member_name(std::string_view name, bool& first) {
  if (!first) out_.push_back(',');
  first = false;
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
}

// Accepts an object with exactly one member, "Windows". On failure `out` may hold the units read
// so far.
bool Codec<OsString>::read(Reader& r, OsString& out) {
  std::string_view key;
  if (!r.begin_object() || !r.next_member(key) || key != "Windows" || !r.begin_array()) return false;
  out.units.clear();
  while (r.array_has_more()) {
    std::uint16_t unit = 0;
    if (!r.integer(unit)) return false;
    out.units.push_back(static_cast<char16_t>(unit));
  }
  // The last call must return false: that shows there is no second member and also closes the
  // object.
  return r.end_array() && !r.next_member(key);
}

// Units are written as numbers, so "hi" becomes `{"Windows":[104,105]}`. Lone surrogates survive
// this way, whereas `Writer::string` would refuse their UTF-8 form.
void Codec<OsString>::write(Writer& w, const OsString& v) {
  w.raw("{\"Windows\":[");
  for (std::size_t i = 0; i < v.units.size(); ++i) {
    if (i != 0) w.raw(',');
    w.integer(std::uint64_t{v.units[i]});
  }
  w.raw("]}");
}

}  // namespace json
}  // namespace launcher
