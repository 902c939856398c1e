/*
 * Feeds small synthetic images and key texts to the format checks that decide whether a chosen
 * system file is genuine in structure. Most checks take bytes in memory and get table-driven cases
 * that sit on either side of a limit. The remaining tests use real files, because the capped,
 * optional and ranged readers and the PS3 executable check work on paths. A wrong format is
 * normally a plain refusal, while a file that can't be read is reported as an error.
 */
#include "emulators/system/emulator_system_formats.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "emulator_system_fixtures.hpp"
#include "emulator_test_support.hpp"
#include "emulators/system/emulator_system_formats_internal.hpp"
#include "emulators/system/emulator_system_internal.hpp"

namespace launcher::emulator_system {
namespace {

namespace fs = std::filesystem;
using emulator_test::BiosEntry;
using emulator_test::code_of;
using emulator_test::hex_digits;
using emulator_test::ps2_bios;
using emulator_test::write_file;

// The name appears only in the failure message and tells which row of the table broke.
struct BiosCase {
  const char* name;
  std::string image;
  bool accepted;
};

TEST(Ps2BiosTest, SizesTableAndVersionText) {
  std::string no_romdir = ps2_bios();
  // Table entries are 16 bytes long, so this renames the second one, and the table no longer lists
  // itself.
  no_romdir.replace(emulator_test::bios_table_offset + 16, 6, "ROMDIX");
  // Both size limits are inclusive: 4,194,304 and 8,388,608 bytes pass, one byte less or more
  // fails. The ROMDIR size must be a multiple of 16, so 64 bytes (four entries) pass while 40 and
  // 50 leave a partial entry. The version text needs letters in fifth and sixth place, in either
  // case. Entry names may have nine characters but not ten, and an entry whose data would run past
  // the image is refused.
  const std::vector<BiosCase> cases = {
      {"4 MiB", ps2_bios(4194304), true},
      {"one byte under 4 MiB", ps2_bios(4194303), false},
      {"8 MiB", ps2_bios(8388608), true},
      {"one byte over 8 MiB", ps2_bios(8388609), false},
      {"no ROMDIR entry", no_romdir, false},
      {"ROMDIR of 40 bytes", ps2_bios(4194304, 40), false},
      {"ROMDIR of 50 bytes", ps2_bios(4194304, 50), false},
      {"ROMDIR of 64 bytes", ps2_bios(4194304, 64), true},
      {"lower-case region letter", ps2_bios(4194304, 0x50, "0230eC20080220"), true},
      {"digit in a letter's place", ps2_bios(4194304, 0x50, "02300120080220"), false},
      {"ten-character name", ps2_bios(4194304, 0x50, "0230EC20080220", {{"ABCDEFGHIJ", 16}}), false},
      {"nine-character name", ps2_bios(4194304, 0x50, "0230EC20080220", {{"ABCDEFGHI", 16}}), true},
      {"data past the end", ps2_bios(4194304, 0x50, "0230EC20080220", {{"BIG", 0xFFFFFFFF}}), false},
      {"no RESET", std::string(4194304, '\0'), false},
  };
  for (const BiosCase& c : cases) EXPECT_EQ(is_ps2_bios(as_bytes(c.image)), c.accepted) << c.name;
}

TEST(Ps2BiosTest, TableWithoutTerminatorIsRefused) {
  // RESET in the last slot: the walk runs out of entries before a terminator.
  std::string image(4194304, '\0');
  // The entry fills the last 16 bytes of the image, so a walk that didn't check the end would read
  // beyond the buffer.
  image.replace(image.size() - 16, 5, "RESET");
  EXPECT_FALSE(is_ps2_bios(as_bytes(image)));
}

struct KeyCase {
  const char* name;
  std::string text;
  KeyFileMode mode;
  bool accepted;
};

TEST(KeyFileTest, ProductAndTitleKeys) {
  // A header key has 64 hexadecimal digits and a master key 32. Each serves as the known key that
  // makes a file acceptable, so that a case can test some other line.
  const std::string header = "header_key = " + hex_digits(64) + "\n";
  const std::string master = "master_key_00 = " + hex_digits(32) + "\n";
  const auto product = KeyFileMode::productKeys;
  const auto title = KeyFileMode::titleKeys;
  // A product file needs at least one recognised key; unknown names are tolerated beside it but
  // can't stand alone. Their values must be hexadecimal, of even length and at most 1,152 digits.
  // The suffix in master_key_0g isn't hexadecimal, so that name counts as unknown. The three names
  // of 22 characters show that the name decides between 32 and 64 digits. One bad line refuses the
  // whole file, even when a good key precedes it.
  const std::vector<KeyCase> cases = {
      {"header_key alone", header, product, true},
      {"63 digits", "header_key = " + hex_digits(63) + "\n", product, false},
      {"all zeros", "header_key = " + hex_digits(64, '0') + "\n", product, false},
      {"capitals and CRLF", "HEADER_KEY = " + hex_digits(64, 'F') + "\r\n", product, true},
      {"same name twice", header + header, product, false},
      {"only a generic name", "some_other_key = " + hex_digits(32) + "\n", product, false},
      {"generic with a master key", "some_other_key = " + hex_digits(32) + "\n" + master, product, true},
      {"master_key_0g is generic", "master_key_0g = " + hex_digits(32), product, false},
      {"generic of 1152 digits", header + "blob = " + hex_digits(1152), product, true},
      {"generic of 1154 digits", header + "blob = " + hex_digits(1154), product, false},
      {"generic of 3 digits", header + "blob = abc", product, false},
      {"generic not hexadecimal", header + "blob = zz", product, false},
      {"line without =", header + "header_key_source\n", product, false},
      {"comments and blank lines", "# keys\n\n   \n" + header, product, true},
      {"remark after a value", "header_key = " + hex_digits(64) + " # mine\n", product, false},
      {"empty name", header + " = aa\n", product, false},
      {"name with a dash", header + "my-key = aa\n", product, false},
      {"22 characters, 32-digit family", "key_area_key_system_00 = " + hex_digits(32), product, true},
      {"22 characters, 64-digit name", "sd_card_nca_key_source = " + hex_digits(64), product, true},
      {"22 characters, wrong length", "key_area_key_system_00 = " + hex_digits(64), product, false},
      {"not UTF-8", header + "blob = aa\xff\n", product, false},
      {"title key", hex_digits(32, '1') + " = " + hex_digits(32) + "\n", title, true},
      {"31-digit title", hex_digits(31, '1') + " = " + hex_digits(32) + "\n", title, false},
      {"title of 32 zeros", hex_digits(32, '0') + " = " + hex_digits(32) + "\n", title, false},
      {"named key in title mode", header, title, false},
      {"empty file", "", product, false},
  };
  for (const KeyCase& c : cases) {
    const auto keys = check_key_file(as_bytes(c.text), c.mode);
    EXPECT_EQ(keys.has_value(), c.accepted) << c.name;
    if (!keys) {
      // Every refusal gives the same error, so the caller can't tell which line or rule was at
      // fault.
      EXPECT_EQ(keys.error(), unknown_file_error()) << c.name;
    }
  }
}

TEST(KeyFileTest, TableHoldsLowerCaseNamesAndValuesAsWritten) {
  // Spaces around the name and value are dropped and the name becomes lower case, but the capital
  // digits of the value stay as written. The two-digit master_key_0g passes because it isn't held
  // to the 32 digits of a real master key.
  const std::string text = " Header_Key =  " + hex_digits(64, 'F') + "  \nmaster_key_0g=ab\n";
  const auto keys = check_key_file(as_bytes(text), KeyFileMode::productKeys);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (KeyTable{{"header_key", hex_digits(64, 'F')}, {"master_key_0g", "ab"}}));
}

TEST(CemuKeysTest, OneKeyPerLine) {
  const std::string key = hex_digits(32, 'b');
  // Unlike the key files above, a remark may follow the key on its line, after either a semicolon
  // or a hash. At least one key is required, and a single line of 33 digits refuses the file
  // despite the good key before it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {key + " ; my disc\n", true},
      {"# mine\n\n" + key + "#x\r\n", true},
      {hex_digits(31) + "\n", false},
      {"; only a remark\n# and another\n", false},
      {hex_digits(32, '0') + "\n", false},
      {key + "\n" + key + "0\n", false},
      {"", false},
      {key + "\xff", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(check_cemu_keys(as_bytes(text)), accepted) << text;
}

TEST(HeaderTest, MelonDsMarks) {
  std::string bios(4096, '\0');
  EXPECT_FALSE(has_arm_exception_vectors(as_bytes(bios)));
  // Byte 28 is the eighth 4-byte word, the last slot of the ARM exception table. The value encodes
  // an unconditional branch; the other accepted form loads the program counter.
  emulator_test::put_le(bios, 28, 0xEA000006, 4);
  EXPECT_TRUE(has_arm_exception_vectors(as_bytes(bios)));
  emulator_test::put_le(bios, 28, 0xE59FF018, 4);  // ldr pc, [pc, #24]
  EXPECT_TRUE(has_arm_exception_vectors(as_bytes(bios)));

  std::string firmware(262144, '\0');
  firmware.replace(8, 4, "XBOO");
  firmware[0x1D] = static_cast<char>(0xFF);
  // The field counts in units of 8 bytes: 0x7FC0 means byte 261,632, which leaves exactly 512
  // bytes in the 262,144-byte image. The next value, 0x7FC1, leaves only 504.
  emulator_test::put_le(firmware, 0x20, 0x7FC0, 2);
  EXPECT_TRUE(is_ds_firmware(as_bytes(firmware)));
  emulator_test::put_le(firmware, 0x20, 0x7FC1, 2);  // user settings one step past the end
  EXPECT_FALSE(is_ds_firmware(as_bytes(firmware)));
  // 63 units are byte 504, which is too near the start to be accepted.
  emulator_test::put_le(firmware, 0x20, 63, 2);
  EXPECT_FALSE(is_ds_firmware(as_bytes(firmware)));
  // The good offset is put back first, so that the next refusal comes from the type byte alone.
  // That byte moves the same image from the DS check to the DSi check.
  emulator_test::put_le(firmware, 0x20, 0x7FC0, 2);
  firmware[0x1D] = 0x57;
  EXPECT_FALSE(is_ds_firmware(as_bytes(firmware)));
  EXPECT_TRUE(is_dsi_firmware(as_bytes(firmware)));
}

TEST(HeaderTest, SwitchHomebrewAnd3dsHeaders) {
  std::string nro(128, '\0');
  nro.replace(16, 4, "NRO0");
  // The mark alone isn't enough: the same bytes are refused when the flag is false, and also when
  // they are cut to 100.
  EXPECT_TRUE(is_switch_homebrew(as_bytes(nro), true));
  EXPECT_FALSE(is_switch_homebrew(as_bytes(nro), false));
  EXPECT_FALSE(is_switch_homebrew(as_bytes(nro.substr(0, 100)), true));

  std::string block(512, '\0');
  block.replace(0x100, 4, "NCSD");
  EXPECT_TRUE(is_ncsd_header(as_bytes(block)));
  EXPECT_EQ(ncsd_first_partition(as_bytes(block)), 0u);
  // The largest possible field value gives an offset of nearly 2 TiB, so the multiplication by 512
  // has to be done in 64 bits or it would wrap.
  emulator_test::put_le(block, 0x120, 0xFFFFFFFF, 4);
  EXPECT_EQ(ncsd_first_partition(as_bytes(block)), 0xFFFFFFFFull * 512);
  EXPECT_FALSE(is_ncch_header(as_bytes(block.substr(0, 300))));
}

class SystemFileReaderTest : public emulator_test::TempDirTest {};

TEST_F(SystemFileReaderTest, CappedReadsStopAtTheLimit) {
  write_file(dir / "exact", std::string(1024, 'x'));
  write_file(dir / "over", std::string(1025, 'x'));
  const auto exact = read_capped_file(dir / "exact", 1024);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 1024u);
  // A file over the limit is refused outright and not cut to 1,024 bytes.
  EXPECT_EQ(code_of(read_capped_file(dir / "over", 1024)), "SYSTEM_FILE_UNKNOWN");

  const auto missing = read_optional_file(dir / "missing", 1024);
  // Two layers: the outer result says that nothing failed, the inner optional is empty because
  // there is no file. A folder or a link at the path is an error, not an absence.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  fs::create_directory(dir / "folder");
  EXPECT_EQ(code_of(read_optional_file(dir / "folder", 1024)), "UNSAFE_MANAGED_PATH");
  fs::create_symlink(dir / "exact", dir / "link");
  EXPECT_EQ(code_of(read_optional_file(dir / "link", 1024)), "UNSAFE_MANAGED_PATH");

  // Asks for bytes 1,000 to 1,063 of a 1,024-byte file. A range past the end is shortened to the
  // 24 bytes that exist and doesn't fail.
  const auto tail = read_file_range(dir / "exact", 1000, 64);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 24u);
}

TEST_F(SystemFileReaderTest, Ps3Executables) {
  const std::string elf = emulator_test::ps3_elf();
  std::string elf32 = elf;
  // Byte 4 of an ELF header holds the class, and 1 marks a 32-bit file.
  elf32[4] = 1;
  std::string wrong_machine = elf;
  // The machine field at byte 18 is big-endian here; 0x14 is 32-bit PowerPC, while the console
  // needs the 64-bit kind.
  emulator_test::put_be(wrong_machine, 18, 0x14, 2);
  const std::vector<std::pair<std::string, bool>> cases = {
      {elf, true},
      {elf.substr(0, 63), false},
      {elf.substr(0, elf.size() - 1), false},  // program headers end one byte past the file
      {elf32, false},
      {wrong_machine, false},
      {emulator_test::ps3_self(1), true},
      {emulator_test::ps3_self(2), false},
      {emulator_test::ps3_self(1).substr(0, 175), false},  // embedded ELF header cut short
      {std::string(200, '\0'), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(dir / "eboot.bin", cases[i].first);
    const auto valid = check_ps3_executable(dir / "eboot.bin");
    // Bad content is a successful check with the answer false. An error is kept for a file that
    // can't be read, as the missing one below shows.
    ASSERT_TRUE(valid.has_value()) << i;
    EXPECT_EQ(*valid, cases[i].second) << i;
  }
  EXPECT_EQ(code_of(check_ps3_executable(dir / "missing.elf")), "FILESYSTEM_ERROR");
}

}  // namespace
}  // namespace launcher::emulator_system
