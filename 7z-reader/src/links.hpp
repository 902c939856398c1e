#pragma once

// The links a decoder chain is made of. Each owns the reader(s) it pulls from.
#include <array>
#include <cstdint>
#include <memory>

#include "sevenz/source.hpp"

namespace sevenz::detail {

using ReaderPtr = std::unique_ptr<ByteReader>;

enum class Filter { X86, PowerPC, IA64, Arm, Arm64, ArmThumb, Sparc, RiscV, Delta };

struct LzmaSettings {
  bool lzma2 = false;
  std::uint8_t lclppb = 0;  // LZMA only
  std::uint32_t dictionary_size = 0;
};

// Raw LZMA or LZMA2 data ending after `unpack_size` bytes.
IoResult<ReaderPtr> make_lzma_reader(ReaderPtr input, std::uint64_t unpack_size, const LzmaSettings& settings);

// A branch-converting filter or Delta (distance 1 to 256; ignored by the others).
ReaderPtr make_filter_reader(ReaderPtr input, Filter filter, unsigned distance);

// The x86 call/jump splitter's decoder: main, call, jump and range-coder inputs, in that order.
ReaderPtr make_bcj2_reader(std::array<ReaderPtr, 4> inputs, std::uint64_t unpack_size);

}  // namespace sevenz::detail
