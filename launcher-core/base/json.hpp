#pragma once
// Strict JSON for every record of the system: each record is declared once, and one reader and one
// writer serve them all.
//
// Declare a record next to its struct, in the struct's namespace (found by argument-dependent lookup):
//
//   struct InstallArtifact { std::string id; std::optional<std::uint64_t> size_bytes; bool extra; };
//   inline auto describe(json::Tag<InstallArtifact>) {
//     return json::record<InstallArtifact>(json::closed,              // or json::open: skip unknown members
//         json::field("id", &InstallArtifact::id),                    // required
//         json::nullable("sizeBytes", &InstallArtifact::size_bytes),  // member required, null reads as none
//         json::with_default("extra", &InstallArtifact::extra, false));
//   }
//
//   json::field on a std::optional member is an optional field: missing or null reads as none, and
//   none is written as null. Fields are written in declaration order; the array form is read too.
//
// Enums without data:  json::enumeration<Status>({{Status::Queued, "queued"}, {Status::Ready, "ready"}})
// Enums with data are std::variant of records, each alternative named:
//   json::internally_tagged<Event>("type", json::alternative<Started>("Started"), ...)
//   json::externally_tagged<Message>(json::alternative<Ready>("Ready"), json::alternative<Spawned>("Spawned"))
//   (externally tagged, an empty struct is a variant without data and is written as its bare name).
//   Lookup finds the describe() of a std::variant in the namespace of its alternatives: declare it there.
//
// Use:  json::read<T>(text) -> Result<T>   and   json::write(value) -> Result<std::string>.
// Every refusal is "INVALID_DATA"; a caller that reports another code replaces the error.
// Field types: std::string, bool, integer types, std::filesystem::path, OsString, std::optional,
// std::vector, std::set, std::map<std::string, V>, and every type that has a describe().
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace launcher {

// Text of the operating system, carried unchanged even where it is not valid Unicode. It is held as
// UTF-16 code units, the form every record writes; on this platform the native form is bytes.
struct OsString {
  std::u16string units;

  // Valid UTF-8 becomes its code units; each byte that is not part of valid UTF-8 becomes the lone
  // unit 0xDC00 + byte, so that native() gives back exactly the bytes passed in.
  static OsString from_native(std::string_view bytes);
  std::string native() const;

  friend bool operator==(const OsString&, const OsString&) = default;
};

namespace json {

template <class T>
struct Tag {};

enum class TokenKind : std::uint8_t {
  Null,
  False,
  True,
  Unsigned,
  Negative,
  Float,
  String,
  ObjectStart,
  ObjectEnd,
  ArrayStart,
  ArrayEnd
};

// Reads a text checked in full by `load`, in one pass with nothing kept per value: its memory stays a
// small fraction of the text whatever the text holds. Skipping any value is a scan, never a descent, so
// skipped values are not held to the depth limit. Views handed out point into the text (which must
// outlive the reading) or, for strings with escapes, into the reader. A text nested deeper than 1,000,000
// levels, even in skipped values, is refused.
class Reader {
 public:
  static constexpr int max_depth = 127;

  // Checks a whole text; false when it is not strict JSON (byte-order mark, trailing data, ...).
  bool load(std::string_view text);
  bool finished() const { return after_space(pos_) == text_.size(); }

  TokenKind peek() const;
  bool null();
  bool boolean(bool& out);
  bool string(std::string_view& out);
  template <class I>
  bool integer(I& out);

  bool begin_object();
  // Reads the next member's name; false (and the object is closed) at its end.
  bool next_member(std::string_view& key);
  bool begin_array();
  bool array_has_more() const { return peek() != TokenKind::ArrayEnd; }
  bool end_array();
  void skip();

  // The string value of the one member named `key` of the object that comes next, without moving on.
  bool object_tag(std::string_view key, std::string_view& tag) const;

 private:
  // The next value's position: past whitespace and the commas and colons between values.
  std::size_t after_space(std::size_t at) const;
  // The kind of a scalar or container at `at`; for a number also its bits and where it ends.
  TokenKind kind_at(std::size_t at, std::uint64_t* bits = nullptr, std::size_t* end = nullptr) const;
  // The string at `at` (on its quote), decoded; `end` is set past its closing quote.
  std::string_view string_at(std::size_t at, std::size_t& end) const;
  std::size_t skip_at(std::size_t at) const;
  bool enter(TokenKind kind);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Decoded strings that had escapes, packed into blocks that never move.
  mutable std::vector<std::unique_ptr<char[]>> blocks_;
  mutable std::size_t block_used_ = 0;
  mutable std::size_t block_size_ = 0;
};

template <class I>
bool Reader::integer(I& out) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  std::uint64_t bits = 0;
  std::size_t end = 0;
  const TokenKind kind = kind_at(after_space(pos_), &bits, &end);
  if (kind == TokenKind::Unsigned) {
    if (bits > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
  } else if (kind == TokenKind::Negative) {
    if constexpr (std::is_unsigned_v<I>) {
      return false;
    } else if (static_cast<std::int64_t>(bits) < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      return false;
    }
  } else {
    return false;
  }
  out = static_cast<I>(bits);
  pos_ = end;
  return true;
}

// Compact writer. A value that cannot be written (text that is not valid UTF-8) fails the whole write.
class Writer {
 public:
  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_.push_back(c); }
  void null() { raw("null"); }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void string(std::string_view text);
  void integer(std::uint64_t value);
  void integer(std::int64_t value);
  // `,"name":` or `"name":` for the first member; names are declared texts and need no escaping.
  void member_name(std::string_view name, bool& first);
  void fail() { ok_ = false; }

  bool ok() const { return ok_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool ok_ = true;
};

// How each type reads and writes. Types with a describe() use their description; the rest are below.
template <class V>
struct Codec {
  static const auto& description() {
    static const auto d = describe(Tag<V>{});
    return d;
  }
  static bool read(Reader& r, V& out) { return description().read(r, out); }
  static void write(Writer& w, const V& v) { description().write(w, v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    std::string_view text;
    if (!r.string(text)) return false;
    out.assign(text);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A path is written as its text, and a path that is not Unicode text cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static bool read(Reader& r, std::filesystem::path& out) {
    std::string_view text;
    if (!r.string(text)) return false;
    out = std::filesystem::path(text);
    return true;
  }
  static void write(Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.boolean(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static bool read(Reader& r, I& out) { return r.integer(out); }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.integer(static_cast<std::uint64_t>(v));
    } else {
      w.integer(static_cast<std::int64_t>(v));
    }
  }
};

// {"Windows":[unit, ...]}: the only form accepted.
template <>
struct Codec<OsString> {
  static bool read(Reader& r, OsString& out);
  static void write(Writer& w, const OsString& v);
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(Reader& r, std::optional<X>& out) {
    if (r.null()) {
      out.reset();
      return true;
    }
    return Codec<X>::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(Reader& r, std::vector<X>& out) {
    out.clear();
    if (!r.begin_array()) return false;
    while (r.array_has_more()) {
      if (!Codec<X>::read(r, out.emplace_back())) return false;
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) w.raw(',');
      Codec<X>::write(w, v[i]);
    }
    w.raw(']');
  }
};

// Repeated elements collapse; written in ascending order.
template <class X>
struct Codec<std::set<X>> {
  static bool read(Reader& r, std::set<X>& out) {
    out.clear();
    if (!r.begin_array()) return false;
    while (r.array_has_more()) {
      X element{};
      if (!Codec<X>::read(r, element)) return false;
      out.insert(std::move(element));
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::set<X>& v) {
    w.raw('[');
    bool first = true;
    for (const X& element : v) {
      if (!first) w.raw(',');
      first = false;
      Codec<X>::write(w, element);
    }
    w.raw(']');
  }
};

// A repeated key keeps its last value; keys are written in ascending byte order.
template <class X>
struct Codec<std::map<std::string, X>> {
  static bool read(Reader& r, std::map<std::string, X>& out) {
    out.clear();
    if (!r.begin_object()) return false;
    std::string_view key;
    while (r.next_member(key)) {
      X value{};
      if (!Codec<X>::read(r, value)) return false;
      out.insert_or_assign(std::string(key), std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, X>& v) {
    w.raw('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) w.raw(',');
      first = false;
      w.string(key);
      w.raw(':');
      Codec<X>::write(w, value);
    }
    w.raw('}');
  }
};

// ---- Records -------------------------------------------------------------------------------------

template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;

enum class Presence { Required, Optional, Nullable };

template <class T, class M>
struct Member {
  std::string_view name;
  M T::*member;

  bool read(Reader& r, T& out) const { return Codec<M>::read(r, out.*member); }
  void write(Writer& w, const T& v) const { Codec<M>::write(w, v.*member); }
};

template <class T, class M>
struct Field : Member<T, M> {
  Presence presence;

  bool read_missing(T& out) const {
    if (presence != Presence::Optional) return false;
    out.*this->member = M{};
    return true;
  }
};

template <class T, class M>
struct DefaultedField : Member<T, M> {
  M fallback;

  bool read_missing(T& out) const {
    out.*this->member = fallback;
    return true;
  }
};

// Required; optional when the member is a std::optional.
template <class T, class M>
Field<T, M> field(std::string_view name, M T::*member) {
  return {{name, member}, is_optional<M> ? Presence::Optional : Presence::Required};
}

// The member must be present; null in it reads as none.
template <class T, class M>
Field<T, M> nullable(std::string_view name, M T::*member) {
  static_assert(is_optional<M>, "a nullable field needs a std::optional member");
  return {{name, member}, Presence::Nullable};
}

// A missing member reads as `fallback`; null is refused unless the member's type allows it.
template <class T, class M>
DefaultedField<T, M> with_default(std::string_view name, M T::*member, M fallback) {
  return {{name, member}, std::move(fallback)};
}

enum class Openness { Closed, Open };
inline constexpr Openness closed = Openness::Closed;
inline constexpr Openness open = Openness::Open;

template <class T, class... F>
struct Record {
  static_assert(sizeof...(F) <= 64, "a record tracks its members in one 64-bit mask");

  Openness openness;
  std::tuple<F...> fields;

  // An object, members in any order, or an array of exactly the field values in declaration order.
  bool read(Reader& r, T& out) const {
    if (r.peek() != TokenKind::ArrayStart) return read_object(r, out, {});
    return r.begin_array() && read_elements(r, out) && r.end_array();
  }

  // `skip_key` is the tag member of an internally tagged enum, already judged by the caller.
  bool read_object(Reader& r, T& out, std::string_view skip_key) const {
    if (!r.begin_object()) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    while (r.next_member(key)) {
      if (!skip_key.empty() && key == skip_key) {
        r.skip();
        continue;
      }
      switch (read_member(r, out, key, seen)) {
        case Outcome::Read:
          break;
        case Outcome::Refused:
          return false;
        case Outcome::Undeclared:
          if (openness == Openness::Closed) return false;
          r.skip();
      }
    }
    return read_missing(out, seen);
  }

  bool read_elements(Reader& r, T& out) const {
    return std::apply([&](const auto&... f) { return ((r.array_has_more() && f.read(r, out)) && ...); }, fields);
  }

  void write(Writer& w, const T& v) const {
    w.raw('{');
    bool first = true;
    write_members(w, v, first);
    w.raw('}');
  }

  void write_members(Writer& w, const T& v, bool& first) const {
    std::apply([&](const auto&... f) { ((w.member_name(f.name, first), f.write(w, v)), ...); }, fields);
  }

 private:
  enum class Outcome { Read, Refused, Undeclared };

  Outcome read_member(Reader& r, T& out, std::string_view key, std::uint64_t& seen) const {
    Outcome result = Outcome::Undeclared;
    std::size_t index = 0;
    const auto try_field = [&](const auto& f) {
      if (f.name != key) {
        ++index;
        return false;
      }
      result = claim(index, seen) && f.read(r, out) ? Outcome::Read : Outcome::Refused;
      return true;
    };
    std::apply([&](const auto&... f) { (void)(try_field(f) || ...); }, fields);
    return result;
  }

  // A declared member given twice is refused, even with equal values.
  static bool claim(std::size_t index, std::uint64_t& seen) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  bool read_missing(T& out, std::uint64_t seen) const {
    std::size_t index = 0;
    return std::apply([&](const auto&... f) { return ((((seen >> index++) & 1) != 0 || f.read_missing(out)) && ...); },
                      fields);
  }
};

template <class T, class... F>
Record<T, F...> record(Openness openness, F... fields) {
  return {openness, {std::move(fields)...}};
}

// ---- Enums ---------------------------------------------------------------------------------------

template <class E>
struct EnumValue {
  E value;
  std::string_view text;
};

// Read from its exact text, or from an object whose only member is named after a value and holds null.
template <class E, std::size_t N>
struct Enumeration {
  std::array<EnumValue<E>, N> values;

  bool read(Reader& r, E& out) const {
    std::string_view text;
    if (r.peek() == TokenKind::String) return r.string(text) && find(text, out);
    if (!r.begin_object() || !r.next_member(text) || !find(text, out) || !r.null()) return false;
    return !r.next_member(text);
  }

  void write(Writer& w, E v) const {
    for (const auto& e : values) {
      if (e.value == v) return w.string(e.text);
    }
    w.fail();
  }

 private:
  bool find(std::string_view text, E& out) const {
    for (const auto& e : values) {
      if (e.text == text) {
        out = e.value;
        return true;
      }
    }
    return false;
  }
};

template <class E, std::size_t N>
Enumeration<E, N> enumeration(const EnumValue<E> (&values)[N]) {
  Enumeration<E, N> result;
  for (std::size_t i = 0; i < N; ++i) result.values[i] = values[i];
  return result;
}

template <class A>
struct Alternative {
  using type = A;
  std::string_view name;
};

template <class A>
Alternative<A> alternative(std::string_view name) {
  return {name};
}

// Runs `f(alternative)` for the alternative named `name`; false when none is.
template <class... A, class F>
bool with_alternative(const std::tuple<Alternative<A>...>& alternatives, std::string_view name, F&& f) {
  return std::apply([&](const auto&... alt) { return ((alt.name == name && f(alt)) || ...); }, alternatives);
}

// The tag member names the variant and may stand anywhere in the object; it is written first. The array
// form holds the tag and then the variant's fields.
template <class V, class... A>
struct InternallyTagged {
  std::string_view tag;
  std::tuple<Alternative<A>...> alternatives;

  bool read(Reader& r, V& out) const {
    std::string_view name;
    if (r.peek() == TokenKind::ArrayStart) {
      if (!r.begin_array() || !r.array_has_more() || !r.string(name)) return false;
      return with_alternative(alternatives, name, [&](const auto& alt) {
        typename std::decay_t<decltype(alt)>::type value{};
        if (!Codec<decltype(value)>::description().read_elements(r, value) || !r.end_array()) return false;
        out = std::move(value);
        return true;
      });
    }
    if (!r.object_tag(tag, name)) return false;
    return with_alternative(alternatives, name, [&](const auto& alt) {
      typename std::decay_t<decltype(alt)>::type value{};
      if (!Codec<decltype(value)>::description().read_object(r, value, tag)) return false;
      out = std::move(value);
      return true;
    });
  }

  void write(Writer& w, const V& v) const {
    std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          w.raw('{');
          bool first = true;
          w.member_name(tag, first);
          w.string(std::get<Alternative<Value>>(alternatives).name);
          Codec<Value>::description().write_members(w, value, first);
          w.raw('}');
        },
        v);
  }
};

template <class V, class... A>
InternallyTagged<V, A...> internally_tagged(std::string_view tag, Alternative<A>... alternatives) {
  return {tag, {alternatives...}};
}

// A variant without data (an empty struct) is its name as a string; one with data is an object whose
// single member, named after the variant, holds the variant's record.
template <class V, class... A>
struct ExternallyTagged {
  std::tuple<Alternative<A>...> alternatives;

  bool read(Reader& r, V& out) const {
    std::string_view name;
    if (r.peek() == TokenKind::String) {
      return r.string(name) && with_alternative(alternatives, name, [&](const auto& alt) {
               using Value = typename std::decay_t<decltype(alt)>::type;
               if constexpr (std::is_empty_v<Value>) {
                 out = Value{};
                 return true;
               } else {
                 return false;
               }
             });
    }
    if (!r.begin_object() || !r.next_member(name)) return false;
    const bool read = with_alternative(alternatives, name, [&](const auto& alt) {
      using Value = typename std::decay_t<decltype(alt)>::type;
      Value value{};
      if constexpr (std::is_empty_v<Value>) {
        if (!r.null()) return false;
      } else {
        if (!Codec<Value>::read(r, value)) return false;
      }
      out = std::move(value);
      return true;
    });
    return read && !r.next_member(name);
  }

  void write(Writer& w, const V& v) const {
    std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          const std::string_view name = std::get<Alternative<Value>>(alternatives).name;
          if constexpr (std::is_empty_v<Value>) {
            w.string(name);
          } else {
            w.raw('{');
            bool first = true;
            w.member_name(name, first);
            Codec<Value>::write(w, value);
            w.raw('}');
          }
        },
        v);
  }
};

template <class V, class... A>
ExternallyTagged<V, A...> externally_tagged(Alternative<A>... alternatives) {
  return {{alternatives...}};
}

// ---- Entry points --------------------------------------------------------------------------------

// Reads one value from a whole text; only JSON whitespace may follow it.
template <class T>
Result<T> read(std::string_view text) {
  Reader r;
  T value{};
  if (!r.load(text) || !Codec<T>::read(r, value) || !r.finished())
    return std::unexpected(LauncherError::from_json_error());
  return value;
}

template <class T>
Result<std::string> write(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  if (!w.ok()) return std::unexpected(LauncherError::from_json_error());
  return w.take();
}

}  // namespace json

// The error record is open: other members are skipped. It also reads from ["CODE", "message"].
inline auto describe(json::Tag<LauncherError>) {
  return json::record<LauncherError>(json::open, json::field("code", &LauncherError::code),
                                     json::field("message", &LauncherError::message));
}

}  // namespace launcher
