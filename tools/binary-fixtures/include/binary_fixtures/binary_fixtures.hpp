#pragma once
// Writers of the executable headers that the launcher reads: enough bytes for the header checks and
// nothing that runs. Each returns the whole file's bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace launcher::binary_fixtures {

inline constexpr std::uint32_t cpu_x86_64 = 0x01000007;
inline constexpr std::uint32_t cpu_arm64 = 0x0100000C;
inline constexpr std::uint16_t machine_x86_64 = 0x8664;
inline constexpr std::uint16_t machine_i386 = 0x014C;
inline constexpr std::uint16_t machine_arm64 = 0xAA64;

inline void put_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline void put_be(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

// A Windows executable: "MZ", the PE header's offset at 0x3C, "PE\0\0" and the machine there, padded
// with zeros to `size` bytes (never cut short of the header it writes unless `size` says so).
inline std::string pe_executable(std::uint16_t machine = machine_x86_64, std::uint32_t pe_offset = 0x80,
                                 std::size_t size = 0x200) {
  std::string bytes(size, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put_le(bytes, 0x3C, pe_offset, 4);
  if (pe_offset + 6 <= size) {
    bytes.replace(pe_offset, 4, std::string("PE\0\0", 4));
    put_le(bytes, pe_offset + 4, machine, 2);
  }
  bytes.resize(size, '\0');
  return bytes;
}

// The line after which the fake emulator finds its script in a Windows program fixture.
inline constexpr char fake_emulator_script_marker[] = "\nfake-emulator-script\n";

// A Windows x86-64 program that the fake emulator, as its PE runner, acts out: each line of `script` is
// one of its options or an option's value, run before the program's own arguments. Different scripts
// give different digests.
inline std::string fake_emulator_program(const std::string& script) {
  return pe_executable() + fake_emulator_script_marker + script;
}

// A 64-bit little-endian Mach-O executable for one CPU type.
inline std::string macho_thin(std::uint32_t cpu_type, std::size_t size = 0x100) {
  std::string bytes(size, '\0');
  put_be(bytes, 0, 0xCFFAEDFE, 4);
  put_le(bytes, 4, cpu_type, 4);
  return bytes;
}

struct Slice {
  std::uint32_t cpu_type = cpu_x86_64;
  std::uint64_t offset = 0x1000;
  std::uint64_t size = 0x100;
};

// A macOS universal file with the given slice records: 20-byte records (CA FE BA BE) or, when `wide`,
// 32-byte records (CA FE BA BF). `count` is what the header declares (the number of slices unless a
// test wants another); the file is `size` bytes long, or longer where the records need it.
inline std::string universal(const std::vector<Slice>& slices, bool wide, std::size_t size,
                             std::uint32_t count = UINT32_MAX) {
  std::string bytes(size, '\0');
  put_be(bytes, 0, wide ? 0xCAFEBABF : 0xCAFEBABE, 4);
  put_be(bytes, 4, count == UINT32_MAX ? slices.size() : count, 4);
  const std::size_t record = wide ? 32 : 20;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::size_t at = 8 + i * record;
    put_be(bytes, at, slices[i].cpu_type, 4);
    if (wide) {
      put_be(bytes, at + 8, slices[i].offset, 8);
      put_be(bytes, at + 16, slices[i].size, 8);
    } else {
      put_be(bytes, at + 8, slices[i].offset, 4);
      put_be(bytes, at + 12, slices[i].size, 4);
    }
  }
  return bytes;
}

}  // namespace launcher::binary_fixtures
