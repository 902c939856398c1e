// Branch-converting filters (decoding direction) and Delta. They sit above any link of a chain, COPY
// included, so they cannot be left to the LZMA library, whose chains must end in an LZMA coder.
#include <algorithm>
#include <cstring>
#include <vector>

#include "links.hpp"

namespace sevenz::detail {
namespace {

// What a filter carries from one buffer to the next.
struct FilterState {
  // History of recent E8/E9 bytes that were left unconverted, one bit per byte of distance; bits 4
  // and up record that such a byte also had 0x00 or 0xFF as its top operand byte.
  std::uint32_t x86_prev_mask = 0;
  // Stream position of the last E8/E9 seen. Starting at -5 puts it exactly five bytes before
  // position 0, far enough back not to affect the first instruction.
  std::uint32_t x86_prev_position = static_cast<std::uint32_t>(-5);
  // Ring of the last 256 output bytes. It starts as zeros, so the first `distance` bytes of a
  // stream pass through unchanged.
  std::array<std::uint8_t, 256> delta_history{};
  std::uint8_t delta_position = 0;
};

std::uint32_t read32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t read32be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

void write32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write32be(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A sign-extended 25-bit displacement has 0x00 or 0xFF as its top byte; other values mark an
// operand that was not converted.
bool x86_ms_byte(std::uint8_t b) { return b == 0 || b == 0xFF; }

// Turns the absolute targets of CALL (E8) and JMP (E9) back into relative ones. An E8 may also be
// operand data, so prev_mask remembers nearby candidates and decides whether this one counts as an
// instruction. The return value is the index of the first byte not yet examined.
std::size_t x86(FilterState& state, std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  static constexpr bool allowed[8] = {true, true, true, false, true, false, false, false};
  static constexpr std::uint32_t bit_number[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  // Opcode plus four operand bytes are needed; the check also keeps size - 5 below from wrapping.
  if (size < 5) return 0;
  std::uint32_t prev_mask = state.x86_prev_mask;
  std::uint32_t prev_pos = state.x86_prev_position;
  if (now - prev_pos > 5) prev_pos = now - 5;
  const std::size_t limit = size - 5;
  std::size_t i = 0;
  while (i <= limit) {
    std::uint8_t b = buf[i];
    if (b != 0xE8 && b != 0xE9) {
      ++i;
      continue;
    }
    const std::uint32_t offset = now + static_cast<std::uint32_t>(i) - prev_pos;
    prev_pos = now + static_cast<std::uint32_t>(i);
    if (offset > 5) {
      prev_mask = 0;
    } else {
      // One shift per byte moved forward. Masking with 0x77 first keeps the low group of bits from
      // spilling into the high group.
      for (std::uint32_t k = 0; k < offset; ++k) prev_mask = (prev_mask & 0x77) << 1;
    }
    b = buf[i + 4];
    if (x86_ms_byte(b) && allowed[(prev_mask >> 1) & 7] && (prev_mask >> 1) < 0x10) {
      std::uint32_t src = read32le(buf + i + 1);
      std::uint32_t dest;
      for (;;) {
        // The stored target minus the address of the next instruction. With the opcode at 0x100, a
        // stored 0x1105 becomes 0x1105 - 0x105 = 0x1000.
        dest = src - (now + static_cast<std::uint32_t>(i) + 5);
        if (prev_mask == 0) break;
        // A recent candidate overlaps this operand. If the result has 0x00 or 0xFF in the byte
        // picked by the mask, the bits below are inverted and the subtraction is repeated.
        const std::uint32_t index = bit_number[prev_mask >> 1];
        b = static_cast<std::uint8_t>(dest >> (24 - index * 8));
        if (!x86_ms_byte(b)) break;
        src = dest ^ ((1u << (32 - index * 8)) - 1);
      }
      dest &= 0x01FFFFFF;
      // Copies bit 24 through the top byte, which therefore ends up as 0x00 or 0xFF.
      dest |= 0u - (dest & 0x01000000);
      write32le(buf + i + 1, dest);
      i += 5;
      prev_mask = 0;
    } else {
      ++i;
      prev_mask |= 1;
      if (x86_ms_byte(b)) prev_mask |= 0x10;
    }
  }
  state.x86_prev_mask = prev_mask;
  state.x86_prev_position = prev_pos;
  return i;
}

// BL with the "always" condition has 0xEB as its last byte, and a 24-bit offset counted in words
// below it.
std::size_t arm(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    std::uint32_t src = (static_cast<std::uint32_t>(buf[i + 2]) << 16) | (buf[i + 1] << 8) | buf[i];
    // The ARM program counter reads 8 bytes ahead. At position 0x100 a stored 0x82 is byte address
    // 0x208; less 0x108 that leaves 0x100, stored as word offset 0x40.
    const std::uint32_t dest = ((src << 2) - (now + static_cast<std::uint32_t>(i) + 8)) >> 2;
    buf[i + 2] = static_cast<std::uint8_t>(dest >> 16);
    buf[i + 1] = static_cast<std::uint8_t>(dest >> 8);
    buf[i] = static_cast<std::uint8_t>(dest);
  }
  return i;
}

// A Thumb BL is two halfwords holding 11 offset bits apiece, counted in units of 2 bytes. It can
// start at any halfword, hence the step of 2.
std::size_t arm_thumb(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  std::size_t i = 0;
  for (; i + 4 <= size; i += 2) {
    if ((buf[i + 1] & 0xF8) != 0xF0 || (buf[i + 3] & 0xF8) != 0xF8) continue;
    std::uint32_t src = ((static_cast<std::uint32_t>(buf[i + 1]) & 7) << 19) | (buf[i] << 11) |
                        ((static_cast<std::uint32_t>(buf[i + 3]) & 7) << 8) | buf[i + 2];
    const std::uint32_t dest = ((src << 1) - (now + static_cast<std::uint32_t>(i) + 4)) >> 1;
    buf[i + 1] = static_cast<std::uint8_t>(0xF0 | ((dest >> 19) & 7));
    buf[i] = static_cast<std::uint8_t>(dest >> 11);
    buf[i + 3] = static_cast<std::uint8_t>(0xF8 | ((dest >> 8) & 7));
    buf[i + 2] = static_cast<std::uint8_t>(dest);
    // Together with the loop's own step this jumps over both halfwords, so the second is not
    // tested as a new start.
    i += 2;
  }
  return i;
}

std::size_t powerpc(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    // Opcode 18 with the low bits 01 is a relative branch that saves the return address (bl).
    if ((buf[i] >> 2) != 0x12 || (buf[i + 3] & 3) != 1) continue;
    const std::uint32_t src = read32be(buf + i) & 0x03FFFFFC;
    const std::uint32_t dest = src - (now + static_cast<std::uint32_t>(i));
    buf[i] = static_cast<std::uint8_t>(0x48 | ((dest >> 24) & 3));
    buf[i + 1] = static_cast<std::uint8_t>(dest >> 16);
    buf[i + 2] = static_cast<std::uint8_t>(dest >> 8);
    buf[i + 3] = static_cast<std::uint8_t>((buf[i + 3] & 3) | (dest & 0xFC));
  }
  return i;
}

std::size_t sparc(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    // Accepts a CALL whose displacement bits 22 to 29 are all equal, which means that it fits in
    // 23 signed bits.
    if (!((buf[i] == 0x40 && (buf[i + 1] & 0xC0) == 0) || (buf[i] == 0x7F && (buf[i + 1] & 0xC0) == 0xC0))) {
      continue;
    }
    std::uint32_t dest = ((read32be(buf + i) << 2) - (now + static_cast<std::uint32_t>(i))) >> 2;
    // Spreads bit 22 over bits 22 to 29 again and restores the opcode bits 01 at the top.
    dest = (((0u - ((dest >> 22) & 1)) << 22) & 0x3FFFFFFF) | (dest & 0x3FFFFF) | 0x40000000;
    write32be(buf + i, dest);
  }
  return i;
}

// A bundle is 16 bytes: a 5-bit template and three 41-bit slots. The table maps the template to a
// mask of the slots that may hold a branch.
std::size_t ia64(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  static constexpr std::uint32_t branch_table[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const std::uint32_t mask = branch_table[buf[i] & 0x1F];
    std::uint32_t bit_pos = 5;
    for (std::size_t slot = 0; slot < 3; ++slot, bit_pos += 41) {
      if (((mask >> slot) & 1) == 0) continue;
      const std::size_t byte_pos = bit_pos >> 3;
      const std::uint32_t bit_res = bit_pos & 7;
      std::uint64_t instruction = 0;
      // Slots start at bits 5, 46 and 87, that is at bytes 0, 5 and 10 with 5, 6 and 7 bits left
      // over. Six bytes are just enough for 7 + 41 bits.
      for (std::size_t j = 0; j < 6; ++j) instruction |= static_cast<std::uint64_t>(buf[i + j + byte_pos]) << (8 * j);
      std::uint64_t norm = instruction >> bit_res;
      if (((norm >> 37) & 0xF) != 0x5 || ((norm >> 9) & 0x7) != 0) continue;
      std::uint32_t src = static_cast<std::uint32_t>((norm >> 13) & 0xFFFFF);
      src |= static_cast<std::uint32_t>((norm >> 36) & 1) << 20;
      const std::uint32_t dest = ((src << 4) - (now + static_cast<std::uint32_t>(i))) >> 4;
      // Clears the 20 address bits at 13 to 32 and the sign at bit 36, which the next two lines
      // fill from dest.
      norm &= ~(static_cast<std::uint64_t>(0x8FFFFF) << 13);
      norm |= static_cast<std::uint64_t>(dest & 0xFFFFF) << 13;
      norm |= static_cast<std::uint64_t>(dest & 0x100000) << (36 - 20);
      instruction &= (std::uint64_t{1} << bit_res) - 1;
      instruction |= norm << bit_res;
      for (std::size_t j = 0; j < 6; ++j) buf[i + j + byte_pos] = static_cast<std::uint8_t>(instruction >> (8 * j));
    }
  }
  return i;
}

std::size_t arm64(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    std::uint32_t pc = now + static_cast<std::uint32_t>(i);
    std::uint32_t instr = read32le(buf + i);
    if ((instr >> 26) == 0x25) {  // BL
      write32le(buf + i, 0x94000000 | ((instr - (pc >> 2)) & 0x03FFFFFF));
    } else if ((instr & 0x9F000000) == 0x90000000) {  // ADRP
      const std::uint32_t src = ((instr >> 29) & 3) | ((instr >> 3) & 0x001FFFFC);
      // Converts page offsets from -0x20000 to 0x1FFFF, or 512 MiB either way; an ADRP outside
      // that range is left as it is.
      if ((src + 0x00020000) & 0x001C0000) continue;
      const std::uint32_t dest = src - (pc >> 12);
      instr &= 0x9000001F;
      instr |= (dest & 3) << 29;
      instr |= (dest & 0x0003FFFC) << 3;
      // Bit 17 is the sign, copied here into the three top bits of the immediate.
      instr |= (0u - (dest & 0x00020000)) & 0x00E00000;
      write32le(buf + i, instr);
    }
  }
  return i;
}

// Undoes the conversion of JAL and of AUIPC with its partner instruction. The pair takes 8 bytes,
// so up to 7 trailing bytes are held back.
std::size_t riscv(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
  if (size < 8) return 0;
  const std::size_t last = size - 8;
  std::size_t i = 0;
  for (; i <= last; i += 2) {
    std::uint32_t inst = buf[i];
    if (inst == 0xEF) {  // JAL
      const std::uint32_t b1 = buf[i + 1];
      // Together with the 0xEF test this leaves x1 and x5 as the destination register.
      if ((b1 & 0x0D) != 0) continue;
      const std::uint32_t b2 = buf[i + 2];
      const std::uint32_t b3 = buf[i + 3];
      // The address is stored with its high bits first; after the subtraction its bits are
      // scattered into the JAL immediate layout.
      std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
      addr -= now + static_cast<std::uint32_t>(i);
      buf[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      buf[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
      buf[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      i += 4 - 2;
    } else if ((inst & 0x7F) == 0x17) {  // AUIPC
      inst = read32le(buf + i);
      std::uint32_t inst2;
      if (inst & 0xE80) {
        inst2 = read32le(buf + i + 4);
        // Nonzero unless the second word ends in the bits 11 and its base register is the AUIPC's
        // destination.
        if (((inst << 8) ^ (inst2 - 3)) & 0xF8003) {
          i += 6 - 2;
          continue;
        }
        const std::uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
        inst = 0x17 | (2 << 7) | (inst2 << 12);
        inst2 = addr;
      } else {
        const std::uint32_t inst2_rs1 = inst >> 27;
        // The shifted difference is zero only if the low 14 bits equal 0x3117. Otherwise it is at
        // least 1 << 18, which exceeds the right side. A zero difference is still skipped when the
        // register is x0 or x2.
        if (static_cast<std::uint32_t>((inst - 0x3117) << 18) >= (inst2_rs1 & 0x1D)) {
          i += 4 - 2;
          continue;
        }
        std::uint32_t addr = read32be(buf + i + 4);
        addr -= now + static_cast<std::uint32_t>(i);
        inst2 = (inst >> 12) | (addr << 20);
        // The low 12 bits are sign-extended by the second instruction, so 0x800 is added first:
        // 0x1800 splits into 0x2000 and -0x800.
        inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
      }
      write32le(buf + i, inst);
      write32le(buf + i + 4, inst2);
      i += 8 - 2;
    }
  }
  return i;
}

std::size_t delta(FilterState& state, unsigned distance, std::uint8_t* buf, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    // The position counts down, so adding the distance reaches the byte written that many steps
    // ago. With distance 2, the input 10, 20, 1, 1 gives 10, 20, 11, 21.
    buf[i] = static_cast<std::uint8_t>(buf[i] + state.delta_history[(distance + state.delta_position) & 0xFF]);
    state.delta_history[state.delta_position--] = buf[i];
  }
  return size;
}

// Converts the filter's bytes in place and returns how many are final; the rest need more input, unless
// the data ends. `position` is the stream offset of buffer[0].
std::size_t run_filter(Filter filter, unsigned distance, FilterState& state, std::uint32_t position,
                       std::uint8_t* buffer, std::size_t size) {
  switch (filter) {
    case Filter::X86:
      return x86(state, position, buffer, size);
    case Filter::PowerPC:
      return powerpc(position, buffer, size);
    case Filter::IA64:
      return ia64(position, buffer, size);
    case Filter::Arm:
      return arm(position, buffer, size);
    case Filter::Arm64:
      return arm64(position, buffer, size);
    case Filter::ArmThumb:
      return arm_thumb(position, buffer, size);
    case Filter::Sparc:
      return sparc(position, buffer, size);
    case Filter::RiscV:
      return riscv(position, buffer, size);
    case Filter::Delta:
      return delta(state, distance, buffer, size);
  }
  return size;
}

// Holds back the bytes a filter cannot convert yet because an instruction may continue in the next read.
class FilterReader final : public ByteReader {
 public:
  FilterReader(ReaderPtr input, Filter filter, unsigned distance)
      : input_(std::move(input)), filter_(filter), distance_(distance), buffer_(buffer_size) {}

  // Hands out finished bytes and refills once they run out. For a non-empty `out`, a result of 0
  // means the end of the data.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    while (ready_ == start_) {
      if (auto refilled = refill(); !refilled) return std::unexpected(refilled.error());
      if (ready_ == start_ && input_done_ && filled_ == start_) return 0;
    }
    const std::size_t n = std::min(out.size(), ready_ - start_);
    std::memcpy(out.data(), buffer_.data() + start_, n);
    start_ += n;
    return n;
  }

 private:
  static constexpr std::size_t buffer_size = 1 << 16;

  // Moves the unfinished tail to the front, appends one read and filters the result. It is called
  // with no finished bytes left, so the tail is shorter than one instruction unit (at most 15
  // bytes, for IA64) and there is room to read.
  IoResult<void> refill() {
    std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
    filled_ -= start_;
    ready_ = start_ = 0;
    while (!input_done_ && filled_ < buffer_.size()) {
      auto n = input_->read(std::span(buffer_).subspan(filled_));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) input_done_ = true;
      filled_ += *n;
      if (*n != 0) break;
    }
    ready_ = run_filter(filter_, distance_, state_, position_, buffer_.data(), filled_);
    if (input_done_) ready_ = filled_;  // the tail can never form an instruction: it passes unchanged
    // Must grow by exactly the bytes finished, because the filters take it as the address of
    // buffer[0] on the next call. It wraps at 32 bits, as their arithmetic does.
    position_ += static_cast<std::uint32_t>(ready_);
    return {};
  }

  ReaderPtr input_;
  Filter filter_;
  unsigned distance_;
  FilterState state_;
  std::vector<std::uint8_t> buffer_;
  // Offsets into buffer_ with start_ <= ready_ <= filled_: bytes up to ready_ are converted and
  // waiting to be read, those from ready_ to filled_ are still raw.
  std::size_t start_ = 0;
  std::size_t ready_ = 0;
  std::size_t filled_ = 0;
  std::uint32_t position_ = 0;
  bool input_done_ = false;
};

}  // namespace

ReaderPtr make_filter_reader(ReaderPtr input, Filter filter, unsigned distance) {
  return std::make_unique<FilterReader>(std::move(input), filter, distance);
}

}  // namespace sevenz::detail
