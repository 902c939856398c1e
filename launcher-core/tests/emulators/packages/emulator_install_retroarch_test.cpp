// RetroArch's assets archive unpacked once into a verified shared folder.
#include <gtest/gtest.h>

#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "package_fixture.hpp"

namespace launcher::emulator_install {
namespace {

using namespace emulator_test;

// Builds a small RetroArch.app with an assets.zip and checks how prepare_retroarch_resources
// unpacks it into a folder shared under the storage root. The executable's path decides whether
// there is anything to do. The folder is named after the archive's SHA-256, so a second call finds
// and verifies it. Tests then alter that folder, omit the assets, or hold the lock to see each
// refusal.
class RetroArchResourcesTest : public PackageTest {
 protected:
  // "RetroArch.app" with its executable and an assets archive of `files`.
  fs::path make_bundle(const Files& files) {
    const fs::path bundle = dir / "apps/RetroArch.app";
    write_file(bundle / "Contents/MacOS/RetroArch", fake_exe);
    make_archive(bundle / "Contents/Resources/assets.zip", "zip", files);
    return bundle / "Contents/MacOS/RetroArch";
  }
  Result<std::optional<fs::path>> prepare(const fs::path& executable) {
    return prepare_retroarch_resources(storage.root, executable, std::nullopt);
  }
};

// Two top-level folders; "assets" is the one preparation insists on, as the refusal test below
// shows.
const Files assets{{"assets/xmb/icon.png", "png"}, {"assets/menu.txt", "menu"}, {"info/core.info", "info"}};

TEST_F(RetroArchResourcesTest, AnExecutableOutsideABundleNeedsNothing) {
  write_file(dir / "RetroArch-Win64/retroarch.exe", fake_exe);
  // An assets.zip in the expected place is not enough without an enclosing ".app" folder. The
  // result is a success holding no path, not an error.
  write_file(dir / "RetroArch-Win64/Contents/Resources/assets.zip", "zip");
  EXPECT_EQ(prepare(dir / "RetroArch-Win64/retroarch.exe").value(), std::nullopt);
  EXPECT_EQ(prepare(dir / "x.App/retroarch").value(), std::nullopt);  // the extension is case-sensitive
  EXPECT_FALSE(fs::exists(storage.root / "emulators/retroarch-resources"));
}

TEST_F(RetroArchResourcesTest, TheAssetsArePreparedOnceThenVerified) {
  const fs::path executable = make_bundle(assets);
  const std::string digest = file_sha256(dir / "apps/RetroArch.app/Contents/Resources/assets.zip");
  const fs::path folder = storage.root / "emulators/retroarch-resources" / digest;
  const auto prepared = prepare(executable);
  ASSERT_TRUE(prepared) << prepared.error().code;
  EXPECT_EQ(prepared->value(), folder / "content");
  EXPECT_EQ(read_file(folder / "content/assets/menu.txt"), "menu");
  EXPECT_TRUE(fs::exists(storage.root / "emulators/retroarch-resources/prepare.lock"));
  // This receipt is a JSON array, whereas a package copy's receipt is an object.
  EXPECT_EQ(read_file(folder / "receipt.json").front(), '[');
  EXPECT_EQ(prepare(executable).value(), *prepared);
  EXPECT_EQ(staging_count(), 0u);

  // Stricter than package copies: a single file missing from the receipt is enough to refuse the
  // folder.
  write_file(folder / "content/assets/extra.png", "x");
  EXPECT_EQ(code_of(prepare(executable)), codes::EMULATOR_RESOURCES);
  // The extra file goes first, so that the missing one is the only difference left.
  fs::remove(folder / "content/assets/extra.png");
  fs::remove(folder / "content/info/core.info");
  const auto missing = verify_retroarch_resources(folder);
  ASSERT_EQ(code_of(missing), codes::EMULATOR_RESOURCES);
  EXPECT_EQ(missing.error().message,
            "Os recursos do RetroArch estão incompletos ou foram modificados. Prepare uma cópia íntegra do emulador.");
  // Same length as "info", so only the content gives it away.
  write_file(folder / "content/info/core.info", "INFO");
  EXPECT_EQ(code_of(verify_retroarch_resources(folder)), codes::EMULATOR_RESOURCES);
  EXPECT_EQ(staging_count(), 0u);
}

// The archive is intact but lacks the "assets" folder, which is noticed after unpacking has begun,
// so one staging folder remains.
TEST_F(RetroArchResourcesTest, AssetsWithoutAnAssetsFolderAreRefusedAndStagingStays) {
  const fs::path executable = make_bundle({{"other/menu.txt", "menu"}});
  EXPECT_EQ(code_of(prepare(executable)), codes::EMULATOR_RESOURCES);
  EXPECT_EQ(staging_count(), 1u);
  EXPECT_EQ(fs::directory_iterator(storage.root / "emulators/retroarch-resources")->path().filename(), "prepare.lock");
}

// Any ".app" counts as a bundle, whatever its name. With no assets.zip to hash, the call fails
// instead of reporting that nothing is needed.
TEST_F(RetroArchResourcesTest, ABundleWithoutAssetsFailsAtTheDigest) {
  write_file(dir / "Tool.app/Contents/MacOS/tool", fake_exe);
  EXPECT_EQ(code_of(prepare(dir / "Tool.app/Contents/MacOS/tool")), codes::FILESYSTEM_ERROR);
}

TEST_F(RetroArchResourcesTest, OnePreparationAtATime) {
  const fs::path executable = make_bundle(assets);
  // The child's open creates the lock file but not its folders, so they must exist beforehand.
  fs::create_directories(storage.root / "emulators/retroarch-resources");
  LockInOtherProcess held(storage.root / "emulators/retroarch-resources/prepare.lock");
  EXPECT_EQ(prepare(executable).error(),
            (LauncherError{codes::PACKAGE_BUSY, "Os recursos do emulador já estão sendo preparados."}));
  // Kills the child and waits for it, so the lock is gone before the next attempt.
  held.release();
  EXPECT_TRUE(prepare(executable));
}

}  // namespace
}  // namespace launcher::emulator_install
