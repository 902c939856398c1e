/*
 * Checks what check_system_files reports for melonDS from a melonDS.toml and the files it names.
 * Helpers build small synthetic BIOS, firmware and NAND images with just the markers these tests
 * need. The fixture writes the settings and the files into a temporary folder, runs the check and
 * reduces the outcome to a list of codes. Files stay on disk between checks inside one test, so
 * the order of writes matters, while the settings are replaced by each call. The last test covers
 * the dotted TOML lookup by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_system_fixtures.hpp"
#include "emulator_test_support.hpp"
#include "emulators/system/emulator_system.hpp"
#include "emulators/system/emulator_system_internal.hpp"

namespace launcher::emulator_system {
namespace {

namespace fs = std::filesystem;
using emulator_test::code_of;
using emulator_test::put_le;
using emulator_test::write_file;

constexpr std::uint64_t nand_size = 0xF000000;
// Exactly 16 characters, so with the terminating null left out it fills the first 16 bytes of the
// footer and shifts nothing after it.
constexpr char nand_footer_magic[] = "DSi eMMC CID/CPU";

std::string arm_bios(std::size_t size) {
  std::string bios(size, '\0');
  put_le(bios, 0, 0xEA000006, 4);  // the other seven vectors stay zero
  return bios;
}

// size must be at least 512, or the unsigned subtraction wraps. The field at 0x20 follows the
// size: 262144 gives (262144 - 512) / 8 = 32704, which fits its two bytes.
std::string firmware(std::size_t size, std::uint8_t console_type) {
  std::string bytes(size, '\0');
  bytes.replace(8, 4, "XBOO");
  bytes[0x1D] = static_cast<char>(console_type);
  put_le(bytes, 0x20, (size - 512) / 8, 2);
  return bytes;
}

// Layout: 16 bytes of magic, 16 of cid, 8 of 0x22, and 24 that stay zero. Each replace swaps equal
// lengths, so the footer remains 64 bytes.
std::string nand_footer(char cid = 0x11) {
  std::string footer(64, '\0');
  footer.replace(0, 16, nand_footer_magic);
  footer.replace(16, 16, std::string(16, cid));
  footer.replace(32, 8, std::string(8, 0x22));
  return footer;
}

// No ConsoleType is given, and the tests that use this alone expect the DS keys and files to be
// checked.
const std::string external_bios = "[Emu]\nExternalBIOSEnable = true\n";
const std::string ds_paths = "[DS]\nBIOS9Path = \"bios9.bin\"\nBIOS7Path = \"bios7.bin\"\nFirmwarePath = \"fw.bin\"\n";

class MelonDsTest : public emulator_test::TempDirTest {
 protected:
  // Overwrites melonDS.toml each time, so settings from an earlier call never leak into this one.
  Result<std::vector<LauncherError>> check(const std::string& settings) {
    write_file(dir / "melonDS.toml", settings);
    return check_system_files(emulator_test::profile_of(emulator::EmulatorKind::melonDs), dir,
                              PackageTarget::windowsX64, std::nullopt);
  }
  // The codes of a check that succeeded; the error's code alone otherwise.
  std::vector<std::string> codes(const std::string& settings) {
    const auto issues = check(settings);
    // A single issue and an error look alike in this form. Tests that need to tell them apart call
    // check() and assert has_value().
    if (!issues) return {issues.error().code};
    std::vector<std::string> out;
    for (const LauncherError& issue : *issues) out.push_back(issue.code);
    return out;
  }
  void write_ds_files() {
    write_file(dir / "bios9.bin", arm_bios(4096));
    write_file(dir / "bios7.bin", arm_bios(16384));
    write_file(dir / "fw.bin", firmware(262144, 0xFF));
  }
  // The first 512 bytes are filled with non-zero text because an image with a blank header is
  // refused; footer_at places the footer.
  void write_nand(std::uint64_t size, std::uint64_t footer_at, const std::string& footer) {
    emulator_test::write_sparse(dir / "nand.bin", size, {{0, "x" + std::string(511, 'N')}, {footer_at, footer}});
  }
};

TEST_F(MelonDsTest, SettingsDecideWhatIsChecked) {
  // Called directly because check() would create melonDS.toml, and this case is about the file
  // being absent.
  EXPECT_EQ(code_of(check_system_files(emulator_test::profile_of(emulator::EmulatorKind::melonDs), dir,
                                       PackageTarget::windowsX64, std::nullopt)),
            "EMULATOR_CONFIG");
  // With external BIOS switched off and DS mode in effect, no file is required.
  EXPECT_EQ(codes("[Emu]\nExternalBIOSEnable = false\n"), std::vector<std::string>{});
  // The settings are typed strictly: a quoted "true" is a string, Emu = "DS" puts a value where a
  // table belongs, 1.0 is a float, and "[Emu" does not parse.
  EXPECT_EQ(codes("[Emu]\nExternalBIOSEnable = \"true\"\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
  EXPECT_EQ(codes("Emu = \"DS\"\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
  EXPECT_EQ(codes("[Emu]\nConsoleType = 1.0\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
  EXPECT_EQ(codes("[Emu\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
  EXPECT_EQ(codes(external_bios + "[DS]\nBIOS9Path = 7\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
  EXPECT_EQ(check("[Emu\n").error().message,
            "Não foi possível verificar a configuração dos arquivos de sistema. Revise-a no emulador.");
}

// The settings mention just one of the three keys, yet an issue comes for each, in the fixed order
// of keys[].
TEST_F(MelonDsTest, DsModeWithoutPathsGivesThreeIssuesInOrder) {
  const auto issues = check(external_bios + "[DS]\nBIOS9Path = \"\"\n");
  ASSERT_TRUE(issues.has_value());
  ASSERT_EQ(issues->size(), 3u);
  const char* keys[] = {"DS.BIOS9Path", "DS.BIOS7Path", "DS.FirmwarePath"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*issues)[i].code, "SYSTEM_FILE_MISSING");
    EXPECT_EQ((*issues)[i].message,
              "Configure " + std::string(keys[i]) +
                  " no melonDS com seu arquivo de estrutura válida dentro da pasta de dados preparada. O modo DS "
                  "permite BIOS interno; o modo DSi exige seus arquivos de sistema.");
  }
}

TEST_F(MelonDsTest, DsFilesBySizeAndStructure) {
  write_ds_files();
  EXPECT_EQ(codes(external_bios + ds_paths), std::vector<std::string>{});

  // Each entry spoils one file: wrong contents, one byte too many (4097), a console type of 0x57
  // or 0x42 in the firmware, or a size of 200000. That last firmware still has a 0x20 field that
  // agrees with its size, so the size is what differs.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"bios9.bin", std::string(4096, '\xFF')}, {"bios9.bin", arm_bios(4097)},
      {"bios7.bin", std::string(16384, '\0')},  {"fw.bin", firmware(262144, 0x57)},
      {"fw.bin", firmware(262144, 0x42)},       {"fw.bin", firmware(200000, 0xFF)},
  };
  for (const auto& [name, bytes] : broken) {
    // Restores the good files first, so the one issue expected below can come only from the file
    // replaced next.
    write_ds_files();
    write_file(dir / name, bytes);
    const auto issues = check(external_bios + ds_paths);
    ASSERT_TRUE(issues.has_value()) << name;
    ASSERT_EQ(issues->size(), 1u) << name;
    EXPECT_EQ((*issues)[0].code, "SYSTEM_FILE_INVALID") << name;
  }
  fs::remove(dir / "fw.bin");
  EXPECT_EQ(codes(external_bios + ds_paths), std::vector<std::string>{"SYSTEM_FILE_MISSING"});
  // The last broken case replaced fw.bin, so both BIOS files are good here. A link is refused even
  // though its target lies in the same folder.
  fs::create_symlink(dir / "bios7.bin", dir / "fw.bin");
  EXPECT_EQ(codes(external_bios + ds_paths), std::vector<std::string>{"UNSAFE_MANAGED_PATH"});
}

TEST_F(MelonDsTest, DsiModeWithItsSixFiles) {
  write_ds_files();
  write_file(dir / "dsi9.bin", arm_bios(65536));
  write_file(dir / "dsi7.bin", arm_bios(65536));
  // 0x57 is accepted here, while the DS firmware with the same console type is refused in the test
  // above.
  write_file(dir / "dsifw.bin", firmware(131072, 0x57));
  // The DS firmware is not read in DSi mode: a broken one changes nothing.
  write_file(dir / "fw.bin", "broken");
  // Mixes relative paths with one absolute path for the firmware; both forms are accepted when
  // they lead into the data folder.
  const std::string settings = "[Emu]\nExternalBIOSEnable = true\nConsoleType = 1\n" + ds_paths +
                               "[DSi]\nBIOS9Path = \"dsi9.bin\"\nBIOS7Path = \"dsi7.bin\"\n"
                               "NANDPath = \"nand.bin\"\nFirmwarePath = \"" +
                               (dir / "dsifw.bin").string() + "\"\n";
  // Each entry is {{file size, footer offset}, expected code}, where an empty code means no
  // issues. The footer may follow the image, making it 64 bytes longer, or sit at 0xFF800 inside
  // it; one extra byte matches neither size.
  const std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> nands = {
      {{nand_size + 64, nand_size}, ""},                  // footer at the end
      {{nand_size, 0xFF800}, ""},                         // footer inside the image
      {{nand_size + 1, 0xFF800}, "SYSTEM_FILE_INVALID"},  // not a NAND size
  };
  for (const auto& [layout, expected] : nands) {
    write_nand(layout.first, layout.second, nand_footer());
    const auto found = codes(settings);
    EXPECT_EQ(found, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
  }
  // Size and footer position match the accepted case above, so the CID filled with 0xFF is what
  // gets the image refused.
  write_nand(nand_size, 0xFF800, nand_footer('\xFF'));
  EXPECT_EQ(codes(settings), std::vector<std::string>{"SYSTEM_FILE_INVALID"});
  emulator_test::write_sparse(dir / "nand.bin", nand_size, {{0xFF800, nand_footer()}});  // blank header
  EXPECT_EQ(codes(settings), std::vector<std::string>{"SYSTEM_FILE_INVALID"});
  // ExternalBIOSEnable is not set, yet four files are reported: DSi mode requires its own files
  // regardless of that switch.
  EXPECT_EQ(codes("[Emu]\nConsoleType = 1\n"), std::vector<std::string>(4, "SYSTEM_FILE_MISSING"));
}

TEST_F(MelonDsTest, CardImagesAndSyncFoldersStayInside) {
  EXPECT_EQ(codes("[DLDI]\nEnable = true\nImagePath = \"/elsewhere/dldi.bin\"\n"),
            std::vector<std::string>{"SAVE_DIRECTORY_CHANGED"});
  // Enabling the card without an ImagePath is fine, but FolderSync without a folder path is a
  // configuration error. A path that is given must stay inside the data folder, so "sd" passes and
  // "../sd" does not.
  EXPECT_EQ(codes("[DLDI]\nEnable = true\n"), std::vector<std::string>{});
  EXPECT_EQ(codes("[DLDI]\nFolderSync = true\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
  EXPECT_EQ(codes("[DSi.SD]\nFolderSync = true\nFolderPath = \"sd\"\n"), std::vector<std::string>{});
  EXPECT_EQ(codes("[DSi.SD]\nFolderSync = true\nFolderPath = \"../sd\"\n"),
            std::vector<std::string>{"SAVE_DIRECTORY_CHANGED"});
  EXPECT_EQ(codes("[DSi]\nSD = 3\n"), std::vector<std::string>{"EMULATOR_CONFIG"});
}

TEST(TomlValueTest, DottedKeysNeedTables) {
  const toml::table document = toml::parse("a = 1\n[b.c]\nd = \"x\"\n");
  // A key that is absent succeeds with a null pointer, so callers must test the pointer as well as
  // the result. Going through a value that is not a table, as "a.b" does with a = 1, is an error.
  EXPECT_EQ(*toml_value_at(document, "missing.key"), nullptr);
  EXPECT_EQ(code_of(toml_value_at(document, "a.b")), "EMULATOR_CONFIG");
  EXPECT_EQ(*toml_string_at(document, "b.c.d"), "x");
  EXPECT_EQ(code_of(toml_string_at(document, "a")), "EMULATOR_CONFIG");
}

}  // namespace
}  // namespace launcher::emulator_system
