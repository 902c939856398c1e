#pragma once
// Reading the little-endian integers of on-disk formats (zip records, 3DS image headers).
#include <cstddef>
#include <cstdint>
#include <span>

namespace launcher {

// The `width`-byte little-endian value at `at`; the caller has checked that the bytes are there.
inline std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace launcher
