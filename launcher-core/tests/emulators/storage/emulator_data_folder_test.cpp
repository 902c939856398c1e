#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "emulator_test_support.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"

namespace launcher::emulator_storage {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatorKind;
using emulator_test::code_of;
using emulator_test::write_file;
constexpr auto windowsX64 = PackageTarget::windowsX64;

// The data root and the program folder are siblings under dir, which is why a relative link from
// dir/emu can reach the root through "../data".
class DataFolderTest : public emulator_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root = dir / "data";
    fs::create_directories(root / "emulators");
  }
  // Writing the program also creates dir/emu, so a test must call this before it puts a link into
  // that folder.
  fs::path exe(const char* name) const {
    const fs::path path = dir / "emu" / name;
    write_file(path, "MZ");
    return path;
  }
  fs::path root;
};

TEST_F(DataFolderTest, MelondsGetsALinkToItsFolderAndItsSettings) {
  const fs::path melonds = exe("melonDS.exe");
  const auto prepared = prepare_data_directory(root, EmulatorKind::melonDs, melonds, windowsX64);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().code;
  EXPECT_EQ(*prepared, root / "saves" / "nds");
  // read_symlink returns the stored target without resolving it, so the link must hold exactly the
  // returned path, not just lead to the same place.
  EXPECT_EQ(fs::read_symlink(dir / "emu" / "portable"), *prepared);
  EXPECT_TRUE(fs::is_regular_file(*prepared / "melonDS.toml"));
  EXPECT_TRUE(verify_data_directory(root, EmulatorKind::melonDs, melonds, windowsX64, *prepared).has_value());

  // A deleted link is reported, and preparing again puts it back.
  fs::remove(dir / "emu" / "portable");
  EXPECT_EQ(code_of(verify_data_directory(root, EmulatorKind::melonDs, melonds, windowsX64, *prepared)),
            codes::SAVE_DIRECTORY_CHANGED);
  ASSERT_TRUE(prepare_data_directory(root, EmulatorKind::melonDs, melonds, windowsX64).has_value());
  EXPECT_TRUE(verify_data_directory(root, EmulatorKind::melonDs, melonds, windowsX64, *prepared).has_value());
}

TEST_F(DataFolderTest, ARealPortableFolderIsLeftAlone) {
  const fs::path melonds = exe("melonDS.exe");
  write_file(dir / "emu" / "portable" / "save.sav", "mine");
  const auto prepared = prepare_data_directory(root, EmulatorKind::melonDs, melonds, windowsX64);
  // This has to be an ASSERT: the next check reads prepared.error(), which exists only after a
  // failure.
  ASSERT_EQ(code_of(prepared), codes::SAVE_DIRECTORY_CONFLICT);
  EXPECT_EQ(prepared.error().message,
            "Já existe uma pasta portátil diferente ao lado do emulador. Preserve seus saves e revise essa pasta antes "
            "de preparar novamente.");
  // The refusal must not cost the user the save that was already there.
  EXPECT_EQ(emulator_test::read_file(dir / "emu" / "portable" / "save.sav"), "mine");
}

TEST_F(DataFolderTest, AzaharsLinkLeadingElsewhereIsRefused) {
  const fs::path azahar = exe("azahar.exe");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "other", dir / "emu" / "user");
  EXPECT_EQ(code_of(prepare_data_directory(root, EmulatorKind::azahar, azahar, windowsX64)),
            codes::SAVE_DIRECTORY_CHANGED);
  // The expected folder is spelled out because the refused preparation returned no path to reuse.
  EXPECT_EQ(code_of(verify_data_directory(root, EmulatorKind::azahar, azahar, windowsX64, root / "saves" / "3ds")),
            codes::SAVE_DIRECTORY_CHANGED);
  // A relative link is no link this system made, even when it leads to the data folder.
  fs::remove(dir / "emu" / "user");
  // Seen from dir/emu, this resolves to dir/data/saves/3ds, the right folder, so the refusal rests
  // on the link's stored text and not on where it leads.
  fs::create_directory_symlink("../data/saves/3ds", dir / "emu" / "user");
  EXPECT_EQ(code_of(prepare_data_directory(root, EmulatorKind::azahar, azahar, windowsX64)),
            codes::SAVE_DIRECTORY_CHANGED);
}

TEST_F(DataFolderTest, AnythingNamedPortableBesideRpcs3IsAConflict) {
  // No link is made for RPCS3, so the name "portable" must stay free: even an empty file there
  // fails both preparation and verification.
  const fs::path rpcs3 = exe("rpcs3.exe");
  const auto prepared = prepare_data_directory(root, EmulatorKind::rpcs3, rpcs3, windowsX64);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().code;
  EXPECT_FALSE(fs::exists(dir / "emu" / "portable"));
  write_file(dir / "emu" / "portable", "");
  EXPECT_EQ(code_of(prepare_data_directory(root, EmulatorKind::rpcs3, rpcs3, windowsX64)),
            codes::SAVE_DIRECTORY_CONFLICT);
  EXPECT_EQ(code_of(verify_data_directory(root, EmulatorKind::rpcs3, rpcs3, windowsX64, *prepared)),
            codes::SAVE_DIRECTORY_CONFLICT);
}

TEST_F(DataFolderTest, DolphinAndPcsx2HaveNoPortableFolder) {
  for (const EmulatorKind kind : {EmulatorKind::dolphin, EmulatorKind::pcsx2}) {
    const fs::path program = exe("program.exe");
    const auto prepared = prepare_data_directory(root, kind, program, windowsX64);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().code;
    // A successful result holding nullopt means the emulator has no such folder, which differs
    // from the error given when the path cannot be worked out.
    EXPECT_EQ(portable_folder_path(program, kind, windowsX64).value(), std::nullopt);
  }
  EXPECT_EQ(fs::directory_iterator(dir / "emu")->path().filename(), "program.exe");
}

TEST_F(DataFolderTest, OnAMacThePortableFolderSitsBesideTheBundle) {
  // None of these paths exist on disk, so the answer comes from the path alone: the folder that
  // holds Cemu.app is dir/Apps, giving dir/Apps/portable.
  const fs::path inside = dir / "Apps" / "Cemu.app" / "Contents" / "MacOS" / "Cemu";
  EXPECT_EQ(portable_folder_path(inside, EmulatorKind::cemu, PackageTarget::macX64).value(), dir / "Apps" / "portable");
  // Without an enclosing .app bundle there is no place to derive, and the path is refused.
  EXPECT_EQ(code_of(portable_folder_path(dir / "Apps" / "Cemu", EmulatorKind::cemu, PackageTarget::macArm64)),
            codes::SAVE_DIRECTORY_CHANGED);
  EXPECT_EQ(code_of(portable_folder_path(inside, EmulatorKind::cemu, PackageTarget::unsupported)),
            codes::SAVE_DIRECTORY_CHANGED);
}

TEST_F(DataFolderTest, AMovedOrMissingFolderIsReported) {
  const fs::path cemu = exe("Cemu.exe");
  const auto prepared = prepare_data_directory(root, EmulatorKind::cemu, cemu, windowsX64);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().code;
  EXPECT_TRUE(fs::is_directory(*prepared / "mlc01"));
  // The root moved: the registered folder is no longer the expected one.
  fs::rename(root, dir / "moved");
  // The expected folder is made again, so that the registered path under dir/moved is what
  // differs.
  fs::create_directories(root / "saves" / "wiiu");
  EXPECT_EQ(code_of(verify_data_directory(root, EmulatorKind::cemu, cemu, windowsX64, dir / "moved" / "saves/wiiu")),
            codes::SAVE_DIRECTORY_CHANGED);
  // Here the registered path equals the expected one again but the folder is gone, which gives a
  // filesystem error instead of a changed directory.
  fs::remove_all(root / "saves");
  EXPECT_EQ(code_of(verify_data_directory(root, EmulatorKind::cemu, cemu, windowsX64, *prepared)),
            codes::FILESYSTEM_ERROR);
}

TEST_F(DataFolderTest, ThePreparationRunsOnTheBlockingPool) {
  runtime::BlockingPool pool(1);
  // The task takes the program before the kind, unlike the direct call, and get() waits for the
  // same result.
  auto task = prepare_data_directory_task(pool, root, exe("Cemu.exe"), EmulatorKind::cemu, windowsX64);
  EXPECT_EQ(task.get().value(), root / "saves" / "wiiu");
}

}  // namespace
}  // namespace launcher::emulator_storage
