#pragma once
// Synthetic system files for the system-file tests: they carry only the structure the launcher checks
// (tables, headers, line syntax), never real BIOS, firmware or key content.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_profiles.hpp"
#include "emulator_test_support.hpp"

namespace launcher::emulator_test {

inline void put_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void put_be(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
}

struct BiosEntry {
  std::string name;
  std::uint32_t size = 16;
};

inline constexpr std::size_t bios_table_offset = 0x2700;

// A PS2 BIOS image whose table at 0x2700 holds RESET (the data before the table), ROMDIR (the table
// itself), ROMVER with `romver`, then `extra` entries; each entry's data follows the previous one's.
inline std::string ps2_bios(std::size_t size = 4194304, std::uint32_t romdir_size = 0x50,
                            std::string_view romver = "0230EC20080220", const std::vector<BiosEntry>& extra = {}) {
  std::string image(size, '\0');
  std::vector<BiosEntry> entries{{"RESET", bios_table_offset}, {"ROMDIR", romdir_size}, {"ROMVER", 16}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::uint64_t data = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = bios_table_offset + i * 16;
    image.replace(at, entries[i].name.size(), entries[i].name);
    put_le(image, at + 12, entries[i].size, 4);
    if (entries[i].name == "ROMVER" && data + romver.size() <= size) image.replace(data, romver.size(), romver);
    data = (data + entries[i].size + 15) / 16 * 16;
  }
  return image;
}

inline std::string hex_digits(std::size_t count, char digit = 'a') { return std::string(count, digit); }

// header_key and the five key families for the indexes 00 to `last_index`.
inline std::string prod_keys(int last_index = 4, bool header_key = true) {
  std::string text = header_key ? "header_key = " + hex_digits(64) + "\n" : "";
  for (int index = 0; index <= last_index; ++index) {
    for (const char* family :
         {"master_key", "key_area_key_application", "key_area_key_ocean", "key_area_key_system", "titlekek"}) {
      text += std::string(family) + "_0" + std::to_string(index) + " = " + hex_digits(32, '1') + "\n";
    }
  }
  return text;
}

// The first 64 bytes of a 64-bit big-endian PowerPC ELF with `count` program headers at 64.
inline std::string ps3_elf_header(std::uint16_t count = 1) {
  std::string header(64, '\0');
  header.replace(0, 7,
                 "\x7F"
                 "ELF\x02\x02\x01");
  put_be(header, 18, 0x15, 2);
  put_be(header, 32, 64, 8);
  put_be(header, 52, 64, 2);
  put_be(header, 54, 56, 2);
  put_be(header, 56, count, 2);
  return header;
}

// A whole ELF: its header and program headers, nothing more.
inline std::string ps3_elf(std::uint16_t count = 1) { return ps3_elf_header(count) + std::string(count * 56, '\0'); }

// A SELF of 112 header bytes followed by the embedded ELF.
inline std::string ps3_self(std::uint16_t header_type = 1) {
  std::string self(112, '\0');
  self.replace(0, 4, std::string_view("SCE\0", 4));
  put_be(self, 10, header_type, 2);
  put_be(self, 16, 112, 8);
  put_be(self, 48, 112, 8);
  return self + ps3_elf();
}

// A file of `size` bytes whose pieces are written at their offsets; the rest is a hole.
inline void write_sparse(const std::filesystem::path& path, std::uint64_t size,
                         const std::vector<std::pair<std::uint64_t, std::string>>& pieces) {
  write_file(path, "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [offset, bytes] : pieces) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

inline emulator::EmulatorProfile profile_of(emulator::EmulatorKind kind) {
  for (auto& profile : emulator::builtin_profiles()) {
    if (profile.kind == kind) return profile;
  }
  ADD_FAILURE() << "no profile of that kind";
  return {};
}

}  // namespace launcher::emulator_test
