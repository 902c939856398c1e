/*
 * Builds small 3DS images in memory and checks which of their partitions have the encryption flags
 * rewritten because the content is already plaintext. make_partition lays out a single NCCH
 * partition and make_ncsd joins several behind a card header. The fixture writes the result to a
 * temporary file, runs mark_plaintext_partitions on a read-write descriptor and reads the file
 * back, so the tests compare bytes on disk as well as the returned count. The last test feeds a
 * bare partition table to ncsd_partitions, with no file involved.
 */
#include "install/archive/ncch.hpp"
#include "install/archive/ncch_internal.hpp"
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace launcher::ncch {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t program_id = 0x0004000000123400;

// Stores value in little-endian order whatever the host's byte order: 0x0400 with width 4 becomes
// 00 04 00 00. The caller makes sure that at + width stays inside bytes.
void put(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The defaults describe a partition that must be recognised as plaintext, so a test case names
// just the field it spoils. An empty exefs_names or romfs_magic also sets that region's size to
// zero.
struct PartitionSpec {
  std::uint8_t flags7 = 0x21;
  std::vector<std::string> exefs_names = {".code", "icon", "banner"};
  std::string romfs_magic = "IVFC";
  bool extended_header = false;
  std::uint64_t access_program_id = program_id;
};

// One NCCH partition of 4 KiB: ExeFS at 0x800 (one unit), RomFS at 0xC00 (two units).
std::string make_partition(const PartitionSpec& spec) {
  std::string bytes(4096, '\0');
  std::memcpy(&bytes[0x100], "NCCH", 4);
  put(bytes, 0x118, program_id, 8);
  put(bytes, 0x180, spec.extended_header ? 0x400 : 0, 4);
  bytes[0x18B] = 1;
  bytes[0x18F] = static_cast<char>(spec.flags7);
  // Region offsets and sizes count units of 512 bytes: 4 * 512 = 0x800 for the ExeFS and 6 * 512 =
  // 0xC00 for the RomFS, matching where the names and the magic are written below.
  put(bytes, 0x1A0, 4, 4);
  put(bytes, 0x1A4, spec.exefs_names.empty() ? 0 : 1, 4);
  put(bytes, 0x1B0, 6, 4);
  put(bytes, 0x1B4, spec.romfs_magic.empty() ? 0 : 2, 4);
  put(bytes, 0x400, spec.access_program_id, 8);
  for (std::size_t i = 0; i < spec.exefs_names.size(); ++i) {
    // Names fill an 8-byte field and entries are 16 bytes apart; a shorter name keeps the zero
    // padding already in the buffer.
    std::memcpy(&bytes[0x800 + 16 * i], spec.exefs_names[i].data(),
                std::min<std::size_t>(8, spec.exefs_names[i].size()));
  }
  std::memcpy(&bytes[0xC00], spec.romfs_magic.data(), spec.romfs_magic.size());
  return bytes;
}

// A card image: the NCSD header unit, then the partitions one after another; `table_extra` adds an
// entry that reaches past the end of the file.
std::string make_ncsd(const std::vector<std::string>& partitions, bool table_extra = false) {
  std::string bytes(512, '\0');
  std::memcpy(&bytes[0x100], "NCSD", 4);
  // Unit 0 is the header, so two 4096-byte partitions get the entries (1, 8) and (9, 8), and the
  // extra entry would start at unit 17.
  std::uint64_t unit = 1;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    put(bytes, 0x120 + 8 * i, unit, 4);
    put(bytes, 0x124 + 8 * i, partitions[i].size() / 512, 4);
    unit += partitions[i].size() / 512;
    bytes += partitions[i];
  }
  if (table_extra) {
    put(bytes, 0x120 + 8 * partitions.size(), unit, 4);
    put(bytes, 0x124 + 8 * partitions.size(), 100, 4);
  }
  return bytes;
}

class MarkPlaintext : public ::testing::Test {
 protected:
  // Marks the image and returns the count and the image afterwards.
  std::pair<std::uint32_t, std::string> mark(const std::string& image) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    auto count = mark_plaintext_partitions(fd);
    ::close(fd);
    EXPECT_TRUE(count.has_value());
    std::ifstream in(path, std::ios::binary);
    // 99 stands in for a failed call, a count that no test expects, so an error can't pass as
    // "nothing marked".
    return {count.value_or(99), std::string(std::istreambuf_iterator<char>(in), {})};
  }
  const test::TempFolder folder{"ncch"};
  // Must stay below folder: members are initialised in declaration order and this path is built
  // from it.
  const fs::path path = folder / "image.3ds";
};

TEST_F(MarkPlaintext, SingleNcchCases) {
  struct Case {
    const char* name;
    PartitionSpec spec;
    bool plaintext;
  };
  // The name with bytes after its zero is built with an explicit length, since a plain literal
  // would end at the zero and look like a valid "ab".
  const std::vector<Case> cases = {
      {"plaintext", {}, true},
      {"encrypted romfs", {.romfs_magic = "\x93\x1f\xa2\x07"}, false},
      {"romfs only", {.exefs_names = {}}, true},
      {"exefs only", {.romfs_magic = ""}, true},
      {"neither", {.exefs_names = {}, .romfs_magic = ""}, false},
      {"all names zero", {.exefs_names = {std::string(8, '\0')}}, false},
      {"name with a space", {.exefs_names = {"ic on"}}, false},
      {"name above 0x7e", {.exefs_names = {"ic\x7fon"}}, false},
      {"bytes after the zero", {.exefs_names = {std::string("ab\0c", 4)}}, false},
      {"matching extended header", {.extended_header = true}, true},
      {"foreign extended header", {.extended_header = true, .access_program_id = 7}, false},
  };
  for (const auto& c : cases) {
    const std::string image = make_partition(c.spec);
    auto [count, after] = mark(image);
    EXPECT_EQ(count, c.plaintext ? 1u : 0u) << c.name;
    if (c.plaintext) {
      EXPECT_EQ(after[0x18B], 0) << c.name;
      EXPECT_EQ(static_cast<std::uint8_t>(after[0x18F]), 0x04) << c.name << ": 0x21 becomes 0x04";
      EXPECT_EQ(after.substr(0x190), image.substr(0x190)) << c.name;
      EXPECT_EQ(mark(after).first, 0u) << c.name << ": a second run changes nothing";
    } else {
      EXPECT_EQ(after, image) << c.name;
    }
  }
}

TEST_F(MarkPlaintext, OtherBitsOfTheFlagsStay) {
  // 0xFB without the bits of 0x21 is 0xDA, and setting 0x04 gives 0xDE; the other bits come
  // through as they were.
  auto [count, after] = mark(make_partition({.flags7 = 0xFB}));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(after[0x18F]), 0xDE);
}

TEST_F(MarkPlaintext, NotAnImageIsLeftAlone) {
  // The inputs are one byte short of a 512-byte header, long enough but without a magic, and a
  // partition whose flags already say plaintext.
  for (const std::string& image : {std::string(511, 'x'), std::string(4096, 'x'), make_partition({.flags7 = 0x04})}) {
    auto [count, after] = mark(image);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(after, image);
  }
}

TEST_F(MarkPlaintext, CardImageChangesItsPlaintextPartitions) {
  const std::string encrypted = make_partition({.romfs_magic = "\x11\x22\x33\x44"});
  auto [count, after] = mark(make_ncsd({make_partition({}), encrypted, make_partition({})}, true));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(after[512 + 0x18F], 0x04);
  EXPECT_EQ(after.substr(512 + 4096, 4096), encrypted);
  EXPECT_EQ(after[512 + 2 * 4096 + 0x18F], 0x04);
}

TEST(NcsdPartitions, EntriesOutsideTheFileAreSkipped) {
  std::string header(512, '\0');
  put(header, 0x120, 1, 4);
  put(header, 0x124, 8, 4);
  put(header, 0x128, 9, 4);
  put(header, 0x12C, 8, 4);  // ends at unit 17, beyond a file of 16 units
  put(header, 0x130, 0, 4);
  put(header, 0x134, 8, 4);  // offset 0: not taken
  // The header has no magic, so the result depends on the table alone. Unit 1 with 8 units becomes
  // byte offset 512 and length 4096.
  const std::span<const std::uint8_t, header_size> bytes(reinterpret_cast<const std::uint8_t*>(header.data()), 512);
  EXPECT_EQ(ncsd_partitions(bytes, 16 * 512), (std::vector<Partition>{{512, 4096}}));
}

}  // namespace
}  // namespace launcher::ncch
