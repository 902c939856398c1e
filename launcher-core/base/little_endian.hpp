#pragma once
// Reading the integers of on-disk formats: little-endian (zip records, 3DS image headers) and big-endian
// (macOS universal headers).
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

// The `width`-byte big-endian value at `at`; the caller has checked that the bytes are there.
inline std::uint64_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace launcher
