#pragma once
// A count of bytes that crosses a boundary: a file size, an archive size, an extraction budget.
// The front end holds numbers as doubles and SQLite stores signed 64-bit integers, so a count read from
// outside is refused above 2^53 - 1 rather than rounded on the page or wrapped negative in the library.
#include <cstdint>

#include "launcher/json.hpp"

namespace launcher {

inline constexpr std::uint64_t max_byte_count = (std::uint64_t{1} << 53) - 1;

// Converts to and from std::uint64_t freely; only reading enforces the bound.
struct ByteCount {
  std::uint64_t value = 0;

  constexpr ByteCount() = default;
  constexpr ByteCount(std::uint64_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator std::uint64_t() const { return value; }  // NOLINT(google-explicit-constructor)
};

namespace json {
template <>
struct Codec<ByteCount> {
  static bool read(Reader& r, ByteCount& out) {
    std::uint64_t value = 0;
    if (!r.integer(value) || value > max_byte_count) return false;
    out.value = value;
    return true;
  }
  static void write(Writer& w, ByteCount v) { w.integer(v.value); }
};
}  // namespace json

}  // namespace launcher
