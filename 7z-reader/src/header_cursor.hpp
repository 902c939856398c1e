#pragma once

#include <cstdint>
#include <span>

#include "sevenz/bitset.hpp"
#include "sevenz/error.hpp"
#include "sevenz/reader.hpp"

namespace sevenz::detail {

// Reads the format's records from header bytes held in memory. Reading past the end is UnexpectedEof.
class HeaderCursor {
 public:
  explicit HeaderCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint8_t> byte();
  Result<std::uint64_t> read_number();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::span<const std::uint8_t>> take(std::uint64_t count);
  Result<void> skip(std::uint64_t count);
  Result<BitSet> read_bits(std::uint64_t count);
  Result<BitSet> read_all_or_bits(std::uint64_t count);

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// The streams info shared by the main header and an encoded header.
Result<void> read_streams_info(HeaderCursor& cursor, Archive7z& archive, std::uint64_t available);

}  // namespace sevenz::detail
