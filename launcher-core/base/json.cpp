#include "base/json.hpp"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace launcher {
namespace {

// Length of the valid UTF-8 sequence at the start of `p` (1 to 4) with its code point, or 0 when the
// bytes are no valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(const unsigned char* p, std::size_t n, char32_t& cp) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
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
  if (n < len || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  return len;
}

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
      result.units.push_back(static_cast<char16_t>(0xdc00 + p[i]));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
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

// Receives the events of nlohmann's parser (iterative, validating) and lays them out as tokens.
class TokenSink {
 public:
  using Json = nlohmann::json;

  explicit TokenSink(Reader& reader) : r_(reader) {}

  bool null() { return push(TokenKind::Null); }
  bool boolean(bool value) { return push(value ? TokenKind::True : TokenKind::False); }
  // Non-negative integers arrive as unsigned; "-0" arrives here as 0 and, like a fraction, is no integer.
  bool number_integer(Json::number_integer_t value) {
    return value < 0 ? push(TokenKind::Negative, static_cast<std::uint64_t>(value)) : push(TokenKind::Float);
  }
  bool number_unsigned(Json::number_unsigned_t value) { return push(TokenKind::Unsigned, value); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return push(TokenKind::Float); }
  bool string(Json::string_t& value) { return push_text(TokenKind::String, value); }
  bool key(Json::string_t& value) { return push_text(TokenKind::Key, value); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(TokenKind::ObjectStart); }
  bool end_object() { return close(TokenKind::ObjectEnd); }
  bool start_array(std::size_t) { return open(TokenKind::ArrayStart); }
  bool end_array() { return close(TokenKind::ArrayEnd); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  bool push(TokenKind kind, std::uint64_t a = 0, std::uint32_t b = 0) {
    r_.tokens_.push_back({a, b, kind});
    return true;
  }
  bool push_text(TokenKind kind, const std::string& text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t offset = r_.strings_.size();
    r_.strings_.append(text);
    return push(kind, offset, static_cast<std::uint32_t>(text.size()));
  }
  bool open(TokenKind kind) {
    open_.push_back(r_.tokens_.size());
    return push(kind);
  }
  bool close(TokenKind kind) {
    r_.tokens_[open_.back()].a = r_.tokens_.size();
    open_.pop_back();
    return push(kind);
  }

  Reader& r_;
  std::vector<std::size_t> open_;
};

bool Reader::load(std::string_view text) {
  tokens_.clear();
  strings_.clear();
  pos_ = 0;
  depth_ = 0;
  // The parser skips a byte-order mark and takes a zero byte for the end of the text; strict JSON
  // allows neither, and a zero byte can stand nowhere in valid JSON.
  if (text.starts_with("\xEF\xBB\xBF") || std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  strings_.reserve(text.size() / 2);
  tokens_.reserve(text.size() / 8);
  TokenSink sink(*this);
  return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sink) && !tokens_.empty();
}

bool Reader::null() {
  if (peek() != TokenKind::Null) return false;
  ++pos_;
  return true;
}

bool Reader::boolean(bool& out) {
  const TokenKind kind = peek();
  if (kind != TokenKind::True && kind != TokenKind::False) return false;
  out = kind == TokenKind::True;
  ++pos_;
  return true;
}

bool Reader::string(std::string_view& out) {
  if (peek() != TokenKind::String) return false;
  out = text_of(tokens_[pos_++]);
  return true;
}

bool Reader::enter() {
  if (depth_ == max_depth) return false;
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::begin_object() { return peek() == TokenKind::ObjectStart && enter(); }

bool Reader::next_member(std::string_view& key) {
  const Token& t = tokens_[pos_++];
  if (t.kind == TokenKind::ObjectEnd) {
    --depth_;
    return false;
  }
  key = text_of(t);
  return true;
}

bool Reader::begin_array() { return peek() == TokenKind::ArrayStart && enter(); }

bool Reader::end_array() {
  if (peek() != TokenKind::ArrayEnd) return false;
  ++pos_;
  --depth_;
  return true;
}

// Skipped values are not held to the depth limit: a jump over the whole value, never a descent.
void Reader::skip() {
  const Token& t = tokens_[pos_];
  const bool container = t.kind == TokenKind::ObjectStart || t.kind == TokenKind::ArrayStart;
  pos_ = container ? t.a + 1 : pos_ + 1;
}

bool Reader::object_tag(std::string_view key, std::string_view& tag) const {
  const Token& start = tokens_[pos_];
  if (start.kind != TokenKind::ObjectStart) return false;
  bool found = false;
  for (std::size_t i = pos_ + 1; i < start.a;) {
    const bool named = text_of(tokens_[i]) == key;
    const Token& value = tokens_[++i];
    if (named) {
      if (found || value.kind != TokenKind::String) return false;
      found = true;
      tag = text_of(value);
    }
    const bool container = value.kind == TokenKind::ObjectStart || value.kind == TokenKind::ArrayStart;
    i = container ? value.a + 1 : i + 1;
  }
  return found;
}

void Writer::string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out_.push_back('"');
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
    run = ++i;
  }
  out_.append(text.data() + run, n - run);
  out_.push_back('"');
}

void Writer::integer(std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void Writer::integer(std::int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void Writer::member_name(std::string_view name, bool& first) {
  if (!first) out_.push_back(',');
  first = false;
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
}

bool Codec<OsString>::read(Reader& r, OsString& out) {
  std::string_view key;
  if (!r.begin_object() || !r.next_member(key) || key != "Windows" || !r.begin_array()) return false;
  out.units.clear();
  while (r.array_has_more()) {
    std::uint16_t unit = 0;
    if (!r.integer(unit)) return false;
    out.units.push_back(static_cast<char16_t>(unit));
  }
  return r.end_array() && !r.next_member(key);
}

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
