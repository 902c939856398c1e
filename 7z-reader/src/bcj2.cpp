// The x86 call/jump splitter: the main stream carries the code with the targets of E8/E9/Jcc removed, the call
// and jump streams carry those targets as big-endian absolute addresses, and a range coder says which
// candidate branch was converted.
#include <vector>

#include "links.hpp"

namespace sevenz::detail {
namespace {

// One input of the splitter, read a buffer at a time.
class ByteInput {
 public:
  explicit ByteInput(ReaderPtr reader) : reader_(std::move(reader)) {}

  // false at the end of the input
  IoResult<bool> next(std::uint8_t& byte) {
    // Refills only when the buffer is used up. At the end both counters are 0, so a further call
    // asks the reader again instead of returning stale bytes.
    if (position_ == size_) {
      auto n = reader_->read(buffer_);
      if (!n) return std::unexpected(n.error());
      position_ = 0;
      size_ = *n;
      if (size_ == 0) return false;
    }
    byte = buffer_[position_++];
    return true;
  }

  // The bytes 00 40 10 20 give 0x00401020. An input that ends inside the four bytes is an error,
  // not an end.
  IoResult<std::uint32_t> big_endian32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t byte = 0;
      auto got = next(byte);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(unexpected_eof());
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  ReaderPtr reader_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
  std::size_t position_ = 0;
  std::size_t size_ = 0;
};

// All progress is kept in fields, so a read may stop at any output byte, even inside a branch
// target, and the next call resumes there.
class Bcj2Reader final : public ByteReader {
 public:
  Bcj2Reader(std::array<ReaderPtr, 4> inputs, std::uint64_t unpack_size)
      : main_(std::move(inputs[0])),
        call_(std::move(inputs[1])),
        jump_(std::move(inputs[2])),
        range_input_(std::move(inputs[3])),
        unpack_size_(unpack_size) {
    // 1024 of 2048 means that both bit values start out equally likely.
    probabilities_.fill(1024);
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!started_) {
      // Five bytes prime a 32-bit code, so the first one is shifted out again.
      for (int i = 0; i < 5; ++i) {
        auto byte = range_byte();
        if (!byte) return std::unexpected(byte.error());
        code_ = (code_ << 8) | *byte;
      }
      started_ = true;
    }
    std::size_t n = 0;
    while (n < out.size() && produced_ < unpack_size_) {
      // Target bytes go out before more of the main stream and skip the branch test. The loop
      // condition still cuts them off at the declared size.
      if (pending_used_ < pending_size_) {
        out[n++] = pending_[pending_used_++];
        ++produced_;
        continue;
      }
      std::uint8_t b = 0;
      auto got = main_.next(b);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(unexpected_eof());
      out[n++] = b;
      ++produced_;
      if (!is_branch(previous_, b)) {
        previous_ = b;
        continue;
      }
      // A branch byte that ends the output has no target after it, so no bit is decoded for it.
      if (produced_ == unpack_size_) break;
      // E8 picks one of 256 probabilities by the byte before it; E9 uses slot 256 and the two-byte
      // jumps slot 257.
      auto converted = decode_bit(b == 0xE8 ? previous_ : (b == 0xE9 ? 256 : 257));
      if (!converted) return std::unexpected(converted.error());
      if (!*converted) {
        previous_ = b;
        continue;
      }
      auto source = (b == 0xE8 ? call_ : jump_).big_endian32();
      if (!source) return std::unexpected(source.error());
      // produced_ already counts the opcode, so adding 4 gives the address after the instruction.
      // An E8 at offset 0x1000 with stored target 0x2000 yields 0x2000 - 0x1005 = 0xFFB, written
      // as FB 0F 00 00. The subtraction wraps modulo 2^32, which gives backward branches their
      // negative distance.
      const std::uint32_t dest = *source - static_cast<std::uint32_t>(produced_ + 4);
      for (int i = 0; i < 4; ++i) pending_[i] = static_cast<std::uint8_t>(dest >> (8 * i));
      pending_used_ = 0;
      pending_size_ = 4;
      // The last target byte becomes the context for the next main byte, as it is its neighbour in
      // the output.
      previous_ = static_cast<std::uint8_t>(dest >> 24);
    }
    return n;
  }

 private:
  // The first mask matches E8 and E9, the second 0F 80 to 0F 8F.
  static bool is_branch(std::uint8_t b0, std::uint8_t b1) {
    return (b1 & 0xFE) == 0xE8 || (b0 == 0x0F && (b1 & 0xF0) == 0x80);
  }

  IoResult<std::uint32_t> range_byte() {
    std::uint8_t byte = 0;
    auto got = range_input_.next(byte);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(unexpected_eof());
    return byte;
  }

  // Splits the range in proportion to the probability of a 0 bit, then moves that probability by
  // 1/32 towards the result: from 1024 to 1056 after a 0, to 992 after a 1. The shifts keep it
  // between 31 and 2017, so neither part of the range becomes empty.
  IoResult<bool> decode_bit(std::size_t index) {
    std::uint16_t& probability = probabilities_[index];
    const std::uint32_t bound = (range_ >> 11) * probability;
    bool bit;
    if (code_ < bound) {
      range_ = bound;
      probability = static_cast<std::uint16_t>(probability + ((2048 - probability) >> 5));
      bit = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      probability = static_cast<std::uint16_t>(probability - (probability >> 5));
      bit = true;
    }
    // Keeps the range at 2^24 or more; with the probability limits above, one byte per bit is
    // enough.
    if (range_ < (1u << 24)) {
      auto byte = range_byte();
      if (!byte) return std::unexpected(byte.error());
      range_ <<= 8;
      code_ = (code_ << 8) | *byte;
    }
    return bit;
  }

  ByteInput main_;
  ByteInput call_;
  ByteInput jump_;
  ByteInput range_input_;
  std::uint64_t unpack_size_;
  std::uint64_t produced_ = 0;
  std::array<std::uint16_t, 258> probabilities_{};
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint32_t code_ = 0;
  bool started_ = false;
  std::uint8_t previous_ = 0;
  std::array<std::uint8_t, 4> pending_{};
  std::size_t pending_used_ = 0;
  std::size_t pending_size_ = 0;
};

}  // namespace

ReaderPtr make_bcj2_reader(std::array<ReaderPtr, 4> inputs, std::uint64_t unpack_size) {
  return std::make_unique<Bcj2Reader>(std::move(inputs), unpack_size);
}

}  // namespace sevenz::detail
