/*
 * Runs check_system_files for PCSX2, Eden, RPCS3, Azahar, Cemu and Dolphin against a data folder
 * built step by step. Two outcomes are kept apart: issues found by a check that finished, and an
 * error that stopped it, which codes() marks with a prefix. Game files sit in the temporary folder
 * beside the data folder, so paths outside the data folder can be tested too. Steps within a test
 * build on the files left by earlier ones, so moving one can change the results after it.
 */
#include "emulators/system/emulator_system.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_system_fixtures.hpp"
#include "emulator_test_support.hpp"

namespace launcher::emulator_system {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatorKind;
using emulator_test::hex_digits;
using emulator_test::write_file;

class SystemFilesTest : public emulator_test::TempDirTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first because data is derived from dir.
    TempDirTest::SetUp();
    data = dir / "data";
    fs::create_directories(data);
  }
  // The issue codes, or the code of the error that stopped the check.
  std::vector<std::string> codes(EmulatorKind kind, const std::optional<fs::path>& entry_point = std::nullopt) {
    const auto issues =
        check_system_files(emulator_test::profile_of(kind), data, PackageTarget::windowsX64, entry_point);
    // The prefix keeps a stopped check distinct from an issue with the same code.
    if (!issues) return {"error " + issues.error().code};
    std::vector<std::string> out;
    for (const LauncherError& issue : *issues) out.push_back(issue.code);
    return out;
  }
  // The place searched when Eden's settings name no other NAND folder.
  fs::path registered() const { return data / "nand" / "system" / "Contents" / "registered"; }
  // One file named with 32 hex digits and holding 3072 bytes is enough to pass the firmware check.
  void install_firmware() { write_file(registered() / (hex_digits(32) + ".nca"), std::string(3072, 'f')); }
  fs::path data;
};

using Codes = std::vector<std::string>;

TEST_F(SystemFilesTest, Pcsx2BiosFolderAndSelection) {
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"BIOS_MISSING"});
  fs::create_directory(data / "bios");
  // An empty folder counts the same as no folder; once it holds a file, the complaint changes to
  // the missing selection.
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"BIOS_MISSING"});
  write_file(data / "bios" / "anything", "x");
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"BIOS_SELECTION_REQUIRED"});

  const fs::path ini = data / "inis" / "PCSX2.ini";
  // The selection must be a bare file name. One with a folder in it stops the check instead of
  // giving an issue.
  write_file(ini, "[Filenames]\nBIOS = sub/bios.bin\n");
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"error SYSTEM_FILE_UNKNOWN"});
  write_file(ini, "[Filenames]\nBIOS = bios.bin\n");
  // One byte over 8 MiB stops the check. The 4 MiB of zeros below is within the limit but is no
  // BIOS, so it gives an ordinary issue, and a valid image of exactly 8 MiB passes.
  write_file(data / "bios" / "bios.bin", std::string(8388609, '\0'));
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"error SYSTEM_FILE_UNKNOWN"});
  write_file(data / "bios" / "bios.bin", std::string(4194304, '\0'));
  const auto issues =
      check_system_files(emulator_test::profile_of(EmulatorKind::pcsx2), data, PackageTarget::windowsX64, std::nullopt);
  ASSERT_TRUE(issues.has_value());
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ((*issues)[0].message,
            "O BIOS selecionado no PCSX2 está ausente ou inválido. Importe seu BIOS e selecione-o na configuração do "
            "emulador.");
  write_file(data / "bios" / "bios.bin", emulator_test::ps2_bios(8388608));
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{});

  write_file(ini, "[Folders]\nBios = ../elsewhere\n[Filenames]\nBIOS = bios.bin\n");
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"error SAVE_DIRECTORY_CHANGED"});
  // An absolute folder is accepted when it lies inside the data folder. This one does not exist
  // yet, hence BIOS_MISSING instead of an error.
  write_file(ini, "[Folders]\nBios = " + (data / "mine").string() + "\n");
  EXPECT_EQ(codes(EmulatorKind::pcsx2), Codes{"BIOS_MISSING"});
  EXPECT_EQ(*pcsx2_bios_folder(data), data / "mine");
}

// The data folder stays empty throughout, so a result without KEYS_MISSING or FIRMWARE_MISSING
// shows that neither was asked for. The upper-case .NSO shows that the extension is matched
// without regard to case.
TEST_F(SystemFilesTest, EdenHomebrewNeedsNoKeysOrFirmware) {
  std::string nso(128, '\0');
  nso.replace(0, 4, "NSO0");
  write_file(dir / "game.NSO", nso);
  EXPECT_EQ(codes(EmulatorKind::eden, dir / "game.NSO"), Codes{});
  // A .nro of 100 zero bytes is still treated as homebrew: its content is refused, but no keys or
  // firmware are demanded.
  write_file(dir / "game.nro", std::string(100, '\0'));
  EXPECT_EQ(codes(EmulatorKind::eden, dir / "game.nro"), Codes{"ENTRYPOINT_UNSUPPORTED"});
  // Any other game needs both.
  write_file(dir / "game.nsp", "");
  EXPECT_EQ(codes(EmulatorKind::eden, dir / "game.nsp"), (Codes{"KEYS_MISSING", "FIRMWARE_MISSING"}));
}

TEST_F(SystemFilesTest, EdenKeys) {
  // Firmware is put in place first so that the codes below depend on the key files alone.
  install_firmware();
  const fs::path prod = data / "keys" / "prod.keys";
  write_file(prod, emulator_test::prod_keys());
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});
  write_file(prod, emulator_test::prod_keys(3));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"KEYS_MISSING"});
  write_file(prod, emulator_test::prod_keys(4, false));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"KEYS_MISSING"});
  // A line without a value stops the check, whereas well-formed but insufficient keys give
  // KEYS_MISSING.
  write_file(prod, "header_key\n");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SYSTEM_FILE_UNKNOWN"});
  // The keys are good and only 1 MiB of spaces is added, so the file size is what stops the check.
  write_file(prod, emulator_test::prod_keys() + std::string(1048576, ' '));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SYSTEM_FILE_UNKNOWN"});

  write_file(prod, emulator_test::prod_keys());
  // title.keys is optional, but a malformed one stops the check even beside good prod.keys. Here
  // the name has 31 hex digits; with 32 it passes.
  write_file(data / "keys" / "title.keys", hex_digits(31) + " = " + hex_digits(32) + "\n");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SYSTEM_FILE_UNKNOWN"});
  write_file(data / "keys" / "title.keys", hex_digits(32, '1') + " = " + hex_digits(32) + "\n");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});
}

TEST_F(SystemFilesTest, EdenFirmwareWalk) {
  write_file(data / "keys" / "prod.keys", emulator_test::prod_keys());
  // A name of 16 hex digits is not taken as firmware, so the result is missing, not invalid. The
  // next file shows that digits and extension may be upper case.
  write_file(registered() / (hex_digits(16) + ".cnmt.nca"), std::string(4096, 'f'));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"FIRMWARE_MISSING"});
  write_file(registered() / (hex_digits(32, 'A') + ".NCA"), std::string(3072, 'f'));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});
  // The walk looks into a folder such as 000000ab. Its 2048-byte file is too short, and one bad
  // file makes the firmware invalid even though a good one is present.
  write_file(registered() / "000000ab" / (hex_digits(32, 'b') + ".cnmt.nca"), std::string(2048, 'f'));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"FIRMWARE_INVALID"});
  fs::remove_all(registered() / "000000ab");
  // Content may also be a folder bearing the .nca name, with its data in a file called 00 inside.
  write_file(registered() / (hex_digits(32, 'c') + ".nca") / "00", std::string(3072, 'f'));
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});
  // Content two levels down is not firmware.
  write_file(registered() / "000000ab" / "000000cd" / (hex_digits(32, 'd') + ".nca"), "short");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});

  // Uses the 000000ab folder that the previous write created again. Links are refused both in
  // there and directly in the registered folder, and each is removed afterwards so the next check
  // sees one cause.
  fs::create_directory_symlink(dir, registered() / "000000ab" / "link");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SAVE_DIRECTORY_UNSAFE"});
  fs::remove(registered() / "000000ab" / "link");
  fs::create_symlink(dir, registered() / "link");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SAVE_DIRECTORY_UNSAFE"});
  fs::remove(registered() / "link");

  // The NAND folder comes from Eden's settings and must stay inside the data folder.
  write_file(data / "config" / "qt-config.ini",
             "[Data%20Storage]\nnand_directory=\"" + (dir / "nand").string() + "\"\n");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SAVE_DIRECTORY_CHANGED"});
  // A relative folder is taken from the data folder. The firmware in the default place is not used
  // as a fallback, so it is reported missing.
  write_file(data / "config" / "qt-config.ini", "[Data%20Storage]\nnand_directory=other/\n");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"FIRMWARE_MISSING"});
}

// Neither the registered folder nor a folder above it may be a link, not even one to firmware inside the
// data folder that would pass.
TEST_F(SystemFilesTest, EdenFirmwareWalkRefusesALinkOnTheWayToTheRegisteredFolder) {
  write_file(data / "keys" / "prod.keys", emulator_test::prod_keys());
  const fs::path real = data / "real";
  write_file(real / "nand" / "system" / "Contents" / "registered" / (hex_digits(32) + ".nca"), std::string(3072, 'f'));
  for (const char* linked : {"nand", "nand/system", "nand/system/Contents", "nand/system/Contents/registered"}) {
    // After the first round data/nand is itself a link, and remove_all deletes the link without
    // following it, so the firmware under real survives for the next round.
    fs::remove_all(data / "nand");
    fs::create_directories((data / linked).parent_path());
    // Each level links to its counterpart under real, so following the link would find firmware
    // that passes.
    fs::create_directory_symlink(real / linked, data / linked);
    EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SAVE_DIRECTORY_UNSAFE"}) << linked;
  }
  // The NAND folder named by a path that reaches the data folder through a link.
  fs::remove_all(data / "nand");
  install_firmware();
  // A baseline without links, so the refusal below comes from the changed path alone.
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});
  fs::create_directory_symlink(data, dir / "data-link");
  write_file(data / "config" / "qt-config.ini",
             "[Data%20Storage]\nnand_directory=\"" + (dir / "data-link" / "nand").string() + "\"\n");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SAVE_DIRECTORY_UNSAFE"});
}

TEST_F(SystemFilesTest, EdenFirmwareWalkStopsAfter8192Entries) {
  write_file(data / "keys" / "prod.keys", emulator_test::prod_keys());
  install_firmware();
  // One firmware file plus f1 to f8191 makes exactly 8192 entries, which still passes. Files that
  // are not firmware count too, so the next one stops the walk.
  for (int i = 1; i < 8192; ++i) write_file(registered() / ("f" + std::to_string(i)), "");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{});
  write_file(registered() / "one-more", "");
  EXPECT_EQ(codes(EmulatorKind::eden), Codes{"error SYSTEM_FILE_UNKNOWN"});
}

TEST_F(SystemFilesTest, Rpcs3FirmwareAndEntryPoints) {
  EXPECT_EQ(codes(EmulatorKind::rpcs3), Codes{"FIRMWARE_MISSING"});
  const fs::path module = data / "dev_flash" / "sys" / "external" / "liblv2.sprx";
  std::string elf32 = emulator_test::ps3_elf();
  // Byte 4 of an ELF header is its class, and 1 marks a 32-bit file.
  elf32[4] = 1;
  write_file(module, elf32);
  EXPECT_EQ(codes(EmulatorKind::rpcs3), Codes{"FIRMWARE_INVALID"});
  write_file(module, emulator_test::ps3_self());
  EXPECT_EQ(codes(EmulatorKind::rpcs3), Codes{});

  // GAME.BIN and EBOOT.BIN hold the same bytes, so the name alone decides: a .BIN is accepted just
  // when it is called EBOOT.BIN, in any mix of case.
  write_file(dir / "GAME.BIN", emulator_test::ps3_elf());
  EXPECT_EQ(codes(EmulatorKind::rpcs3, dir / "GAME.BIN"), Codes{"ENTRYPOINT_UNSUPPORTED"});
  write_file(dir / "EBOOT.BIN", emulator_test::ps3_elf());
  EXPECT_EQ(codes(EmulatorKind::rpcs3, dir / "EBOOT.BIN"), Codes{});
  write_file(dir / "game.self", "not an executable");
  EXPECT_EQ(codes(EmulatorKind::rpcs3, dir / "game.self"), Codes{"ENTRYPOINT_UNSUPPORTED"});
  fs::remove(module);
  // Both issues are collected, firmware first. An entry point that cannot be found is different:
  // it stops the check, and the firmware issue is not reported.
  EXPECT_EQ(codes(EmulatorKind::rpcs3, dir / "game.self"), (Codes{"FIRMWARE_MISSING", "ENTRYPOINT_UNSUPPORTED"}));
  EXPECT_EQ(codes(EmulatorKind::rpcs3, dir / "missing.elf"), Codes{"error FILESYSTEM_ERROR"});
  EXPECT_TRUE(is_eboot_bin("eBoOt.BiN"));
  EXPECT_FALSE(is_eboot_bin("eboot.bin.bak"));
}

// The image is a 512-byte NCSD header followed by a partition. The value 1 at 0x120 counts units
// of 512 bytes, so the partition starts at 512 and its NCCH mark is at 512 + 0x100.
TEST_F(SystemFilesTest, AzaharImages) {
  std::string image(1024, '\0');
  image.replace(0x100, 4, "NCSD");
  emulator_test::put_le(image, 0x120, 1, 4);
  image.replace(512 + 0x100, 4, "NCCH");
  write_file(dir / "game.3ds", image);
  EXPECT_EQ(codes(EmulatorKind::azahar, dir / "game.3ds"), Codes{"ENCRYPTED_CONTENT"});
  // Bit 0x04 of this byte marks the partition as not encrypted; while it was clear the image was
  // reported as encrypted.
  image[512 + 0x18F] = 0x04;
  write_file(dir / "game.3ds", image);
  EXPECT_EQ(codes(EmulatorKind::azahar, dir / "game.3ds"), Codes{});
  // Dropping the first 512 bytes leaves the bare partition, which is what a .cxi holds.
  write_file(dir / "game.cxi", image.substr(512));
  EXPECT_EQ(codes(EmulatorKind::azahar, dir / "game.cxi"), Codes{});
  // With a partition offset of 0 there is no partition to look at, so the image is unsupported.
  emulator_test::put_le(image, 0x120, 0, 4);
  write_file(dir / "game.3ds", image);
  EXPECT_EQ(codes(EmulatorKind::azahar, dir / "game.3ds"), Codes{"ENTRYPOINT_UNSUPPORTED"});
  write_file(dir / "game.cci", std::string(300, '\0'));
  EXPECT_EQ(codes(EmulatorKind::azahar, dir / "game.cci"), Codes{"ENTRYPOINT_UNSUPPORTED"});
  // The file is never created, so passing shows that a .3dsx is accepted by its extension.
  EXPECT_EQ(codes(EmulatorKind::azahar, dir / "never-read.3dsx"), Codes{});
}

TEST_F(SystemFilesTest, CemuDiscKeysAndDolphin) {
  // The disc images are never created, so their extensions decide whether keys are needed: .wua
  // does without, .wud and .wux do not.
  EXPECT_EQ(codes(EmulatorKind::cemu, dir / "game.wua"), Codes{});
  EXPECT_EQ(codes(EmulatorKind::cemu, dir / "game.WUX"), Codes{"KEYS_MISSING"});
  // A key line needs 32 hex digits; text after a semicolon is ignored, on its own line or behind a
  // key.
  write_file(data / "keys.txt", "; mine\n" + hex_digits(31) + "\n");
  EXPECT_EQ(codes(EmulatorKind::cemu, dir / "game.wud"), Codes{"KEYS_MISSING"});
  write_file(data / "keys.txt", hex_digits(32) + " ; mine\n");
  EXPECT_EQ(codes(EmulatorKind::cemu, dir / "game.wud"), Codes{});
  EXPECT_EQ(codes(EmulatorKind::dolphin, dir / "game.iso"), Codes{});
}

}  // namespace
}  // namespace launcher::emulator_system
