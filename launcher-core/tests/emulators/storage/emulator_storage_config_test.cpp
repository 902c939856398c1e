/*
 * Tests the configuration files that keep an emulator's saves inside its data folder.
 * apply_launch_settings and write_storage_config write such files, while check_config_redirects
 * and its helpers read them and refuse paths that leave the folder. Tests put files on disk by
 * hand, run one of these calls, then compare exact bytes, folder listings or error codes.
 * EMULATOR_CONFIG stands for a file or value that cannot be used, SAVE_DIRECTORY_CHANGED for a
 * path that is not accepted as inside.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator_test_support.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"

namespace launcher::emulator_storage {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatorKind;
using emulator_test::code_of;
using emulator_test::read_file;
using emulator_test::write_file;
constexpr auto windowsX64 = PackageTarget::windowsX64;

// The same data folder serves all emulator kinds: its "3ds" name plays no part, since the kind
// argument picks the files to read or write.
class ConfigTest : public emulator_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir / "saves" / "3ds";
    fs::create_directories(data);
  }
  fs::path qt_config() const { return data / "config" / "qt-config.ini"; }
  // Every name in the folder, so a temporary file left behind shows.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::ranges::sort(out);
    return out;
  }
  fs::path data;
};

TEST_F(ConfigTest, AzaharGetsItsEightSettingsUnderThreeHeaders) {
  ASSERT_TRUE(apply_launch_settings(data, EmulatorKind::azahar, windowsX64).has_value());
  const std::string folder = data.string();
  // The whole text is compared, so the order of groups and keys is fixed too. Each switch comes
  // with a twin key ending in \default, set to false, and the space in the group name is written
  // as %20.
  EXPECT_EQ(read_file(qt_config()),
            "[UI]\nconfirmClose=false\nconfirmClose\\default=false\n"
            "[Miscellaneous]\ncheck_for_update_on_start=false\ncheck_for_update_on_start\\default=false\n"
            "[Data%20Storage]\nuse_custom_storage=true\nuse_custom_storage\\default=false\n"
            "nand_directory=" +
                folder + "/nand/\nsdmc_directory=" + folder + "/sdmc/\n");
  EXPECT_TRUE(fs::is_directory(data / "nand") && fs::is_directory(data / "sdmc"));
  EXPECT_EQ(names(data / "config"), std::vector<std::string>{"qt-config.ini"});

  // Nothing differs: the file is not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(qt_config().c_str(), &before), 0);
  ASSERT_TRUE(apply_launch_settings(data, EmulatorKind::azahar, windowsX64).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(qt_config().c_str(), &after), 0);
  // The inode shows a file replaced through a rename, and the modification time shows one
  // overwritten in place; both must stay the same.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A value between quotes counts as different and is written without them.
  std::string text = read_file(qt_config());
  // 18 is the length of "confirmClose=false". The search cannot hit the twin key, because there a
  // backslash follows the name instead of the equals sign.
  text.replace(text.find("confirmClose=false"), 18, "confirmClose=\"false\"");
  write_file(qt_config(), text);
  ASSERT_TRUE(apply_launch_settings(data, EmulatorKind::azahar, windowsX64).has_value());
  // The line breaks on both sides make this match a whole line, so a value still in quotes would
  // not pass.
  EXPECT_NE(read_file(qt_config()).find("\nconfirmClose=false\n"), std::string::npos);
}

TEST_F(ConfigTest, ARefusedFileIsNeverRewritten) {
  // With case folded, as for the Windows target, both lines name ui/confirmclose. A repeated key
  // leaves it open which value counts, so the file is refused.
  const std::string repeated = "[UI]\nconfirmClose=1\n[ui]\nCONFIRMCLOSE=2\n";
  write_file(qt_config(), repeated);
  EXPECT_EQ(code_of(apply_launch_settings(data, EmulatorKind::azahar, windowsX64)), codes::EMULATOR_CONFIG);
  EXPECT_EQ(read_file(qt_config()), repeated);
  EXPECT_EQ(names(data / "config"), std::vector<std::string>{"qt-config.ini"});
  // The same keys differ in case only for a case-sensitive reader (another target).
  EXPECT_TRUE(apply_launch_settings(data, EmulatorKind::azahar, PackageTarget::macArm64).has_value());
}

TEST_F(ConfigTest, ConfigurationTextIsCappedAtOneMebibyte) {
  // Two characters, 1048573 fillers and a line feed make exactly 1048576 bytes. The leading
  // semicolon turns it all into one comment, so only the size can matter.
  const std::string padding = "; " + std::string(1048576 - 3, 'x') + "\n";
  write_file(qt_config(), padding);
  // The result is nested: the outer layer carries an error, the inner optional is empty for a file
  // that does not exist, as the last check of this test shows.
  ASSERT_EQ(read_config_text(qt_config())->value().size(), 1048576u);
  // The settings would make it longer than any reader accepts: the read-back refuses the temporary file,
  // which is removed, and the target stays as it was.
  EXPECT_EQ(code_of(apply_launch_settings(data, EmulatorKind::eden, windowsX64)), codes::EMULATOR_CONFIG);
  EXPECT_EQ(read_file(qt_config()), padding);
  EXPECT_EQ(names(data / "config"), std::vector<std::string>{"qt-config.ini"});
  // One byte over the cap already fails when the file is read, before any setting is considered.
  write_file(qt_config(), padding + "x");
  EXPECT_EQ(code_of(read_config_text(qt_config())), codes::EMULATOR_CONFIG);
  EXPECT_EQ(code_of(apply_launch_settings(data, EmulatorKind::eden, windowsX64)), codes::EMULATOR_CONFIG);
  // The byte 0xFF never occurs in valid UTF-8, so this tiny file is refused for its encoding and
  // not for its size.
  write_file(qt_config(), "k=\xff\n");
  EXPECT_EQ(code_of(read_config_text(qt_config())), codes::EMULATOR_CONFIG);
  EXPECT_EQ(read_config_text(data / "absent.ini").value(), std::nullopt);
}

TEST_F(ConfigTest, FolderValuesAreQuotedOrRefused) {
  // The equals sign in the folder name is what makes the value need quotes.
  const fs::path odd = dir / "a=b";
  fs::create_directories(odd);
  EXPECT_EQ(storage_folder_value(odd, "nand").value(), "\"" + odd.string() + "/nand/\"");
  ASSERT_TRUE(apply_launch_settings(odd, EmulatorKind::eden, windowsX64).has_value());
  // Reading back gives the path without its quotes, which shows that writer and reader agree on
  // the quoting.
  EXPECT_EQ(read_ini_value(odd / "config" / "qt-config.ini", "data storage", "nand_directory").value(),
            odd.string() + "/nand/");
  // A quote or a backslash in the folder name is refused even within quotes, and the existing file
  // must survive that.
  for (const char* name : {"quote\"d", "back\\slash"}) {
    const fs::path bad = dir / name;
    fs::create_directories(bad / "config");
    write_file(bad / "config" / "qt-config.ini", "[broken");  // never read: the folder fails first
    EXPECT_EQ(code_of(apply_launch_settings(bad, EmulatorKind::azahar, windowsX64)), codes::EMULATOR_CONFIG);
    EXPECT_EQ(read_file(bad / "config" / "qt-config.ini"), "[broken");
  }
}

TEST_F(ConfigTest, Rpcs3SettingsOnlyOnWindows) {
  // On a Mac the call succeeds but writes nothing, not even an empty folder.
  ASSERT_TRUE(apply_launch_settings(data, EmulatorKind::rpcs3, PackageTarget::macArm64).has_value());
  EXPECT_EQ(names(data), std::vector<std::string>{});
  ASSERT_TRUE(apply_launch_settings(data, EmulatorKind::rpcs3, windowsX64).has_value());
  EXPECT_EQ(read_file(data / "GuiConfigs" / "CurrentSettings.ini"), "[Meta]\ncheckUpdateStart=false\n");
}

TEST_F(ConfigTest, MelondsSettingsAreWrittenOnceAndNeverChanged) {
  ASSERT_TRUE(write_storage_config(data, EmulatorKind::melonDs).has_value());
  const std::string written = read_file(data / "melonDS.toml");
  for (const char* folder : {"saves", "states", "cheats"}) {
    EXPECT_TRUE(fs::is_directory(data / folder));
    // The paths stand between single quotes, which in TOML take their content literally, without
    // escapes.
    EXPECT_NE(written.find("'" + (data / folder).string() + "'"), std::string::npos) << written;
  }
  // The file just written must satisfy the check that later judges it, or a fresh setup would
  // refuse itself.
  EXPECT_TRUE(check_config_redirects(data, EmulatorKind::melonDs, windowsX64).has_value());
  EXPECT_EQ(names(data), (std::vector<std::string>{"cheats", "melonDS.toml", "saves", "states"}));
  // The edited text lacks all the folder keys, yet it stays: the existence of the file decides,
  // not its content.
  write_file(data / "melonDS.toml", "user = 'edited'");
  ASSERT_TRUE(write_storage_config(data, EmulatorKind::melonDs).has_value());
  EXPECT_EQ(read_file(data / "melonDS.toml"), "user = 'edited'");
  ASSERT_TRUE(write_storage_config(data, EmulatorKind::cemu).has_value());
  EXPECT_TRUE(fs::is_directory(data / "mlc01"));
}

// One row of the redirect table: files to place in the data folder, the emulator kind that reads
// them, and the expected outcome.
struct RedirectCase {
  std::string name;
  EmulatorKind kind;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, text ("{}" is the data folder)
  // Empty when the check must pass, because code_of gives an empty string for a success.
  std::string code;
};

TEST_F(ConfigTest, RedirectsOutOfTheDataFolderAreRefused) {
  fs::create_directories(dir / "elsewhere");
  // A path through this link begins with the data folder as text but ends outside it, so comparing
  // prefixes is not enough to judge it.
  fs::create_directory_symlink(dir / "elsewhere", data / "escape");
  const std::string changed = codes::SAVE_DIRECTORY_CHANGED;
  const std::string config = codes::EMULATOR_CONFIG;
  // The target is a neighbour of the saves folder, so it lies outside. Rows that append a
  // \default=true line to it pass, because the flag makes the stored value, or the custom storage
  // switch, count as not set.
  const std::string azahar_out = "[Data%20Storage]\nuse_custom_storage=true\nnand_directory=" + dir.string() + "/x\n";
  // A complete first instance with all three paths inside. Rows add a second instance to it: an
  // empty one passes, but one that sets only some of the three paths is a configuration error.
  const std::string melon = "[Instance0]\nSaveFilePath='{}/s'\nSavestatePath='{}/t'\nCheatFilePath='{}/c'\n";
  // Emulators differ in what they accept. Dolphin's relative card path is refused, while PCSX2's
  // relative folders pass unless they contain "..", and its card names must be bare file names.
  // "{}2/gba" becomes a path under a sibling called 3ds2, which shares the prefix but not the
  // folder. A target that does not exist yet is fine as long as it would lie inside. For RPCS3,
  // $(EmulatorDir) is replaced before a device path is judged.
  const std::vector<RedirectCase> cases = {
      {"azahar outside", EmulatorKind::azahar, {{"config/qt-config.ini", azahar_out}}, changed},
      {"azahar default flag",
       EmulatorKind::azahar,
       {{"config/qt-config.ini", azahar_out + "nand_directory\\default=true\n"}},
       ""},
      {"azahar default storage",
       EmulatorKind::azahar,
       {{"config/qt-config.ini", azahar_out + "use_custom_storage\\default=true\n"}},
       ""},
      {"azahar inside",
       EmulatorKind::azahar,
       {{"config/qt-config.ini", "[Data%20Storage]\nuse_custom_storage=true\nnand_directory=\"{}/nand/\"\n"}},
       ""},
      {"azahar no file", EmulatorKind::azahar, {}, ""},
      {"eden quoted",
       EmulatorKind::eden,
       {{"config/qt-config.ini", "[Data%20Storage]\nsdmc_directory=\"{}/sd\"\n"}},
       ""},
      {"eden outside", EmulatorKind::eden, {{"config/qt-config.ini", "[data storage]\nTAS_directory=/tmp\n"}}, changed},
      {"eden relative",
       EmulatorKind::eden,
       {{"config/qt-config.ini", "[data storage]\nload_directory=load\n"}},
       changed},
      {"dolphin relative card",
       EmulatorKind::dolphin,
       {{"Config/Dolphin.ini", "[Core]\nMemcardAPath=cards/a.raw\n"}},
       changed},
      {"dolphin not yet existing",
       EmulatorKind::dolphin,
       {{"Config/Dolphin.ini", "[Core]\nMemcardAPath={}/new/deeper/a.raw\n"}},
       ""},
      {"dolphin through a link",
       EmulatorKind::dolphin,
       {{"Config/Dolphin.ini", "[General]\nNANDRootPath={}/escape/nand\n"}},
       changed},
      {"dolphin game settings",
       EmulatorKind::dolphin,
       {{"Config/Dolphin.ini", ""}, {"GameSettings/GALE01.INI", "[Core]\nMemcardBPath=/tmp/b.raw\n"}},
       changed},
      {"dolphin saves beside games",
       EmulatorKind::dolphin,
       {{"Config/Dolphin.ini", "[GBA]\nSavesInRomPath=True\n"}},
       changed},
      {"dolphin sibling folder",
       EmulatorKind::dolphin,
       {{"Config/Dolphin.ini", "[GBA]\nSavesPath={}2/gba\n"}},
       changed},
      {"pcsx2 relative folder", EmulatorKind::pcsx2, {{"inis/PCSX2.ini", "[Folders]\nMemoryCards=cards/a.raw\n"}}, ""},
      {"pcsx2 folder with dots", EmulatorKind::pcsx2, {{"inis/PCSX2.ini", "[Folders]\nBios=../bios\n"}}, changed},
      {"pcsx2 bare card", EmulatorKind::pcsx2, {{"inis/PCSX2.ini", "[MemoryCards]\nSlot1_Filename=Mcd001.ps2\n"}}, ""},
      {"pcsx2 card with folder",
       EmulatorKind::pcsx2,
       {{"gamesettings/SLUS.ini", "[MemoryCards]\nSlot2_Filename=x/Mcd002.ps2\n"}},
       changed},
      {"melonds second instance empty", EmulatorKind::melonDs, {{"melonDS.toml", melon + "[Instance1]\n"}}, ""},
      {"melonds second instance partial",
       EmulatorKind::melonDs,
       {{"melonDS.toml", melon + "[Instance1]\nSaveFilePath='{}/s'\n"}},
       config},
      {"melonds without file", EmulatorKind::melonDs, {}, config},
      {"melonds outside",
       EmulatorKind::melonDs,
       {{"melonDS.toml", "[Instance0]\nSaveFilePath='/tmp'\nSavestatePath='{}/t'\nCheatFilePath='{}/c'\n"}},
       changed},
      {"melonds number",
       EmulatorKind::melonDs,
       {{"melonDS.toml", "[Instance0]\nSaveFilePath=1\nSavestatePath='{}/t'\nCheatFilePath='{}/c'\n"}},
       config},
      {"rpcs3 without keys", EmulatorKind::rpcs3, {{"config/vfs.yml", ""}}, ""},
      {"rpcs3 emulator dir",
       EmulatorKind::rpcs3,
       {{"config/vfs.yml", "$(EmulatorDir): \"{}/rpcs3\\\\\"\n/dev_flash/: $(EmulatorDir)flash/\n"}},
       ""},
      {"rpcs3 device outside", EmulatorKind::rpcs3, {{"config/vfs.yml", "/dev_hdd0/: /tmp/hdd0/\n"}}, changed},
      {"rpcs3 device list", EmulatorKind::rpcs3, {{"config/vfs.yml", "/dev_hdd0/: [a]\n"}}, config},
      {"rpcs3 not a mapping", EmulatorKind::rpcs3, {{"config/vfs.yml", "- a\n"}}, config},
      {"rpcs3 tagged string", EmulatorKind::rpcs3, {{"config/vfs.yml", "/dev_hdd1/: !!str {}/1\n"}}, ""},
      {"cemu", EmulatorKind::cemu, {{"settings.xml", "<mlc>/tmp</mlc>"}}, ""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous row would otherwise be read by the next one. A row that uses another
    // folder needs that folder added here; removing one that is absent does no harm.
    for (const char* sub : {"config", "Config", "GameSettings", "gamesettings", "inis"}) fs::remove_all(data / sub);
    fs::remove(data / "melonDS.toml");
    // The pair is copied on purpose, since the placeholders are replaced in the text while the
    // table stays constant.
    for (auto [path, text] : c.files) {
      // Each search starts again from the front, which ends only because the data folder's own
      // path contains no "{}".
      for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}")) {
        text.replace(at, 2, data.string());
      }
      write_file(data / path, text);
    }
    EXPECT_EQ(code_of(check_config_redirects(data, c.kind, windowsX64)), c.code);
  }
}

TEST_F(ConfigTest, Rpcs3RootsDefaultToTheDataFolder) {
  // There is no vfs.yml yet, so all five device roots come from defaults below the data folder.
  const auto roots = check_rpcs3_vfs(data, windowsX64);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(roots->size(), 5u);
  EXPECT_EQ(roots->at("/dev_flash/"), data / "dev_flash");
  EXPECT_EQ(roots->at("/dev_hdd0/"), data / "dev_hdd0");
  // On a Mac the file is at the top of the data folder.
  write_file(data / "vfs.yml", "/dev_flash/: /tmp/flash/\n");
  EXPECT_EQ(code_of(check_rpcs3_vfs(data, PackageTarget::macArm64)), codes::SAVE_DIRECTORY_CHANGED);
  // The Windows target reads config/vfs.yml, which does not exist here, so the bad file at the top
  // of the folder has no effect.
  EXPECT_TRUE(check_rpcs3_vfs(data, windowsX64).has_value());
}

TEST_F(ConfigTest, PathsInsideAreJudgedComponentByComponent) {
  const std::string folder = data.string();
  // The data folder itself counts as inside. "3ds2/a" shares only the text prefix, and ".." is
  // refused even where the path would end up inside again. A backslash separates components too,
  // so "\..\" is caught. Control characters are refused, both 0x01 and U+0085, as are empty and
  // relative texts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {folder, ""},
      {folder + "/a/b/c", ""},
      {folder + "2/a", codes::SAVE_DIRECTORY_CHANGED},
      {folder + "/a/../b", codes::SAVE_DIRECTORY_CHANGED},
      {folder + "\\..\\b", codes::SAVE_DIRECTORY_CHANGED},
      {folder + "/a\x01", codes::SAVE_DIRECTORY_CHANGED},
      {folder + "/a\u0085", codes::SAVE_DIRECTORY_CHANGED},
      {"", codes::SAVE_DIRECTORY_CHANGED},
      {"relative", codes::SAVE_DIRECTORY_CHANGED},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(code_of(check_path_inside(data, text, false)), code) << text;
  }
  // The last argument admits relative paths, so the kind of path refused in the table above passes
  // here.
  EXPECT_TRUE(check_path_inside(data, "relative/x", true).has_value());
}

}  // namespace
}  // namespace launcher::emulator_storage
