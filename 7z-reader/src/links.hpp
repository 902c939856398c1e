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

// Converts the filter's own bytes in place; returns how many are final. Bytes after that need more input,
// unless the data ends. `position` is the stream offset of buffer[0].
struct FilterState {
    std::uint32_t x86_prev_mask = 0;
    std::uint32_t x86_prev_position = static_cast<std::uint32_t>(-5);
    std::array<std::uint8_t, 256> delta_history{};
    std::uint8_t delta_position = 0;
};
std::size_t run_filter(Filter filter, unsigned distance, FilterState& state, std::uint32_t position,
                       std::uint8_t* buffer, std::size_t size);

// The x86 call/jump splitter's decoder: main, call, jump and range-coder inputs, in that order.
ReaderPtr make_bcj2_reader(std::array<ReaderPtr, 4> inputs, std::uint64_t unpack_size);

}  // namespace sevenz::detail
