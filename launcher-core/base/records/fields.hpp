#pragma once
// What the records add to the JSON layer: byte counts the front end can hold exactly, records written
// flat with the members of another record first, and times written by the one RFC 3339 writer.
#include <cstdint>
#include <optional>
#include <utility>

#include "base/time.hpp"

#include "base/json.hpp"

namespace launcher {

// The largest count the system promises: the front end holds numbers as doubles, and SQLite integers
// are signed 64-bit, so every byte count and item count stays at or below 2^53 - 1.
inline constexpr std::uint64_t max_count = (std::uint64_t{1} << 53) - 1;

// A sum of byte counts that cannot overflow: past `max_count` it stays at `max_count`.
class ByteTotal {
 public:
  ByteTotal() = default;
  explicit ByteTotal(std::uint64_t bytes) { add(bytes); }

  void add(std::uint64_t bytes) { value_ = bytes >= max_count - value_ ? max_count : value_ + bytes; }
  std::uint64_t value() const { return value_; }

  friend bool operator==(const ByteTotal&, const ByteTotal&) = default;

 private:
  std::uint64_t value_ = 0;
};

namespace json {

// A count field read from outside: a value above `max_count` refuses the record.
template <class F>
struct Counted : F {
  template <class T>
  bool read(Reader& r, T& out) const {
    return F::read(r, out) && fits(out.*this->member);
  }

 private:
  static bool fits(std::uint64_t value) { return value <= max_count; }
  static bool fits(const std::optional<std::uint64_t>& value) { return !value || *value <= max_count; }
};

template <class F>
Counted<F> counted(F field) {
  return {std::move(field)};
}

// Written as one object: the members of the embedded record, then the record's own. Only written.
template <class T, class Inner, class Own>
struct Flattened {
  Inner T::*inner;
  Own own;

  void write(Writer& w, const T& v) const {
    w.raw('{');
    bool first = true;
    Codec<Inner>::description().write_members(w, v.*inner, first);
    own.write_members(w, v, first);
    w.raw('}');
  }
};

template <class T, class Inner, class... F>
Flattened<T, Inner, Record<T, F...>> flattened(Inner T::*inner, F... own) {
  return {inner, record<T>(closed, std::move(own)...)};
}

template <>
struct Codec<ByteTotal> {
  static void write(Writer& w, const ByteTotal& v) { w.integer(v.value()); }
};

// Every time the system sends goes through the one writer, so that the text order of times is their
// time order. Only written: times that arrive from outside stay text for their reader to judge.
template <>
struct Codec<os::Timestamp> {
  static void write(Writer& w, const os::Timestamp& v) { w.string(os::format_rfc3339(v)); }
};

}  // namespace json
}  // namespace launcher
