// Preparing package archives into verified copies, and verifying those copies.
#include <gtest/gtest.h>

#include <thread>

#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "install/install_internal.hpp"
#include "package_fixture.hpp"

namespace launcher::emulator_install {
namespace {

using namespace emulator_test;

// Runs package archives through prepare_emulator_package and checks what lands on disk. Fixture
// helpers build an archive and a list entry carrying its size and hash. Preparing it should leave
// a copy under the package id and archive hash, with the files in "content" beside a receipt.json.
// Most tests prepare a good copy first, then change one thing (archive, receipt, installed file,
// entry or lock) and compare the error code. Others hold the package lock from a thread or another
// process, or kill a forked preparation midway.
constexpr char checksum_message[] =
    "O pacote não corresponde ao tamanho e ao hash revisados. Obtenha a versão indicada pelo aplicativo.";

class PreparePackageTest : public PackageTest {
 protected:
  // Uses the fixture's storage and the default space probe. The kill test calls
  // prepare_emulator_package itself because it needs its own probe.
  Result<PreparedPackage> prepare(const EmulatorPackage& package, const fs::path& archive) {
    return prepare_emulator_package(storage, package, archive, download::JobControl::unstoppable());
  }
  // Gives the path make_package writes to, so a test must pass the same name to both.
  fs::path archive(const std::string& name) const { return dir / "in" / name; }
};

TEST_F(PreparePackageTest, EachFormatIsUnpackedVerifiedAndPublished) {
  for (const std::string format : {"zip", "7z", "tar.xz"}) {
    SCOPED_TRACE(format);
    const std::string name = "pkg." + format;
    // Each format gets its own id ("test-zip", "test-7z", "test-tar"), so every pass starts with
    // its own package folder and lock file.
    const auto package = make_package(name, format, {{"emu.exe", fake_exe}, {"data/readme.txt", "hello"}},
                                      "test-" + std::string(format == "tar.xz" ? "tar" : format));
    const auto prepared = prepare(package, archive(name));
    ASSERT_TRUE(prepared) << prepared.error().code;
    EXPECT_EQ(prepared->content_folder, copy_of(package) / "content");
    EXPECT_EQ(prepared->executable, copy_of(package) / "content/emu.exe");
    EXPECT_EQ(prepared->version, "1.0");
    EXPECT_EQ(read_file(prepared->executable), fake_exe);
    EXPECT_TRUE(fs::exists(storage.root / "emulators/packages" / package.id / "install.lock"));
  }
}

// Compares the whole receipt byte for byte, so a change in key order or spacing fails here. The
// file digest is a literal tied to the 512 bytes of fake_exe and must change with that fixture.
// The archive hash comes from the package, because a zip stores file times and differs between
// runs.
TEST_F(PreparePackageTest, TheReceiptIsCompactJsonInExtractionOrder) {
  const auto package = make_package("one.zip", "zip", {{"emu.exe", fake_exe}});
  ASSERT_TRUE(prepare(package, archive("one.zip")));
  EXPECT_EQ(read_file(copy_of(package) / "receipt.json"),
            "{\"packageId\":\"test-emu\",\"archiveSha256\":\"" + package.sha256 +
                "\",\"files\":[{\"path\":\"emu.exe\",\"sizeBytes\":512,\"sha256\":"
                "\"8c2a2f7328e85fc0868e174dd80057bbb9e136b5229d8d6f3ed316c67f37cd3b\"}],\"links\":{}}");
}

TEST_F(PreparePackageTest, AnArchiveOtherThanTheReviewedOneIsRefused) {
  const auto package = make_package("pkg.zip", "zip", {{"emu.exe", fake_exe}});
  const std::string bytes = read_file(archive("pkg.zip"));
  std::string changed = bytes;
  changed[changed.size() / 2] ^= 1;
  // One byte too many, one byte too few, and the same size with one bit flipped. Only the hash can
  // tell the third from the reviewed archive.
  for (const std::string& altered : {bytes + "x", bytes.substr(0, bytes.size() - 1), changed}) {
    write_file(dir / "altered.zip", altered);
    const auto prepared = prepare(package, dir / "altered.zip");
    ASSERT_EQ(code_of(prepared), codes::PACKAGE_CHECKSUM);
    EXPECT_EQ(prepared.error().message, checksum_message);
  }
  // A refused archive leaves neither a copy nor a staging folder, unlike the unknown formats
  // further down, which fail with staging already begun.
  EXPECT_FALSE(fs::exists(copy_of(package)));
  EXPECT_EQ(staging_count(), 0u);
}

TEST_F(PreparePackageTest, AnExistingCopyIsVerifiedNeverReplaced) {
  const auto package = make_package("pkg.zip", "zip", {{"emu.exe", fake_exe}, {"lib.dll", "library"}});
  const auto first = prepare(package, archive("pkg.zip"));
  ASSERT_TRUE(first);
  EXPECT_EQ(staging_count(), 0u);

  // A file the receipt does not list is tolerated, and the result equals the first one.
  write_file(copy_of(package) / "content/extra.txt", "dropped in by the user");
  EXPECT_EQ(prepare(package, archive("pkg.zip")), first);
  EXPECT_EQ(staging_count(), 0u);  // nothing unpacked again

  // "librarz" has the same seven bytes of length as "library", so the size still matches and only
  // the digest shows the change. The next check confirms that the altered file is reported, not
  // repaired from the archive.
  write_file(copy_of(package) / "content/lib.dll", "librarz");
  EXPECT_EQ(code_of(prepare(package, archive("pkg.zip"))), codes::PACKAGE_CHECKSUM);
  EXPECT_EQ(read_file(copy_of(package) / "content/lib.dll"), "librarz");
  // A listed file that is gone gives a filesystem error, not the checksum error of a changed one.
  fs::remove(copy_of(package) / "content/lib.dll");
  EXPECT_EQ(code_of(verify_installed_package(package, copy_of(package))), codes::FILESYSTEM_ERROR);
  EXPECT_EQ(staging_count(), 0u);
}

TEST_F(PreparePackageTest, ReceiptsThatDoNotProveTheCopyAreRefused) {
  const auto package = make_package("pkg.zip", "zip", {{"emu.exe", fake_exe}});
  ASSERT_TRUE(prepare(package, archive("pkg.zip")));
  const fs::path receipt = copy_of(package) / "receipt.json";
  const std::string valid = read_file(receipt);
  // Rebuilds the correct file record, so that a case can differ from the valid receipt in a single
  // respect.
  const std::string file = "{\"path\":\"emu.exe\",\"sizeBytes\":512,\"sha256\":\"" +
                           file_sha256(copy_of(package) / "content/emu.exe") + "\"}";
  // Stops right after the "files" key; each case appends its own array and the closing "links"
  // part.
  const std::string head = "{\"packageId\":\"test-emu\",\"archiveSha256\":\"" + package.sha256 + "\",\"files\":";
  struct Case {
    std::string text;
    std::string code;
  };
  // The first case is still valid JSON, padded with spaces to 16777217 bytes, one more than 16
  // MiB, and is refused for its size. An undeclared key is a format error. An empty file list, a
  // link the entry does not have and a foreign package id count as failed proof. A path that
  // climbs out of the folder has its own code.
  const std::vector<Case> cases = {
      {valid + std::string(16777217 - valid.size(), ' '), codes::PACKAGE_CHECKSUM},
      {head + "[" + file + "],\"links\":{},\"note\":1}", codes::INVALID_DATA},
      {head + "[],\"links\":{}}", codes::PACKAGE_CHECKSUM},
      {head + "[" + file + "],\"links\":{\"a\":\"b\"}}", codes::PACKAGE_CHECKSUM},
      {"{\"packageId\":\"other\",\"archiveSha256\":\"" + package.sha256 + "\",\"files\":[" + file + "],\"links\":{}}",
       codes::PACKAGE_CHECKSUM},
      {head + "[{\"path\":\"../emu.exe\",\"sizeBytes\":512,\"sha256\":\"00\"}],\"links\":{}}",
       codes::INVALID_INSTALLATION_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    write_file(receipt, c.text);
    EXPECT_EQ(code_of(verify_installed_package(package, copy_of(package))), c.code);
  }
  // With the good receipt back, an entry naming an executable the receipt does not list is
  // refused, while the original entry passes. That also shows the failed checks left the copy
  // usable.
  write_file(receipt, valid);
  EmulatorPackage other_entry = package;
  other_entry.entrypoint = "other.exe";
  EXPECT_EQ(code_of(verify_installed_package(other_entry, copy_of(package))), codes::PACKAGE_CHECKSUM);
  EXPECT_TRUE(verify_installed_package(package, copy_of(package)));
}

// Packs 15001 files, 15000 of them empty, so the number of entries is what trips the limit, not
// the expanded size. Zip and tar.xz refuse that many while 7z accepts them; an empty code stands
// for success.
TEST_F(PreparePackageTest, EntryLimitsFollowTheFormat) {
  Files many{{"emu.exe", fake_exe}};
  for (int i = 0; i < 15000; ++i) many.emplace("f/" + std::to_string(i), "");
  for (const auto& [format, code] : std::vector<std::pair<std::string, std::string>>{
           {"zip", codes::ARCHIVE_LIMIT_EXCEEDED}, {"tar.xz", codes::ARCHIVE_LIMIT_EXCEEDED}, {"7z", ""}}) {
    SCOPED_TRACE(format);
    const std::string name = "many." + format;
    const auto package = make_package(name, format, many, "many-" + std::string(format == "tar.xz" ? "tar" : format));
    EXPECT_EQ(code_of(prepare(package, archive(name))), code);
  }
}

TEST_F(PreparePackageTest, PpssppLearnsItsSaveFolderFromInstalledTxt) {
  const auto package = make_package("ppsspp.zip", "zip", {{"PPSSPPWindows64.exe", fake_exe}}, "ppsspp-windows-1.20.4",
                                    "PPSSPPWindows64.exe");
  const auto prepared = prepare(package, archive("ppsspp.zip"));
  ASSERT_TRUE(prepared) << prepared.error().code;
  // The marker holds the full path of the save folder under the storage root, and preparing also
  // creates that folder.
  const std::string marker = (storage.root / "saves" / "psp").string();
  EXPECT_EQ(read_file(prepared->content_folder / "installed.txt"), marker);
  EXPECT_TRUE(fs::is_directory(storage.root / "saves/psp"));
  const std::string receipt = read_file(copy_of(package) / "receipt.json");
  // The searched text runs to the end of the receipt, so installed.txt must be the last file
  // listed, with its own size and digest. Later verification therefore covers it like an unpacked
  // file.
  EXPECT_NE(receipt.find("{\"path\":\"installed.txt\",\"sizeBytes\":" + std::to_string(marker.size()) +
                         ",\"sha256\":\"" + sha256_text(marker) + "\"}],\"links\":{}}"),
            std::string::npos);

  // Same id but another archive hash, so this goes to a new copy folder and is really unpacked. An
  // archive that brings its own installed.txt is refused instead of having it overwritten.
  const auto carrying =
      make_package("own-marker.zip", "zip", {{"PPSSPPWindows64.exe", fake_exe}, {"installed.txt", "/elsewhere"}},
                   "ppsspp-windows-1.20.4", "PPSSPPWindows64.exe");
  EXPECT_EQ(code_of(prepare(carrying, archive("own-marker.zip"))), codes::FILESYSTEM_ERROR);
}

TEST_F(PreparePackageTest, TheEntryPointMustServeThisComputer) {
  const Files windows{{"RetroArch-Win64/retroarch.exe", fake_exe}};
  auto retroarch = make_package("ra.7z", "7z", windows, "retroarch-windows-1.22.2", "RetroArch-Win64/retroarch.exe");
  ASSERT_FALSE(retroarch.binary_sha256);
  EXPECT_TRUE(prepare(retroarch, archive("ra.7z")));  // architecture only: no digest is listed

  // The first attempt fails on a wrong digest. The second uses the same id and archive, hence the
  // same copy folder, and succeeds, so the refusal left nothing that blocks a retry.
  auto pinned = make_package("pinned.zip", "zip", {{"emu.exe", fake_exe}}, "pinned");
  pinned.binary_sha256 = std::string(64, 'a');
  EXPECT_EQ(code_of(prepare(pinned, archive("pinned.zip"))), codes::PACKAGE_CHECKSUM);
  pinned.binary_sha256 = sha256_text(fake_exe);
  EXPECT_TRUE(prepare(pinned, archive("pinned.zip")));

  // The processor matches windowsX64 but the file is a Mach-O executable, so matching the CPU
  // alone is not enough.
  const auto mac =
      make_package("x86.zip", "zip", {{"emu.exe", binary_fixtures::macho_thin(binary_fixtures::cpu_x86_64)}}, "x86");
  const auto refused = prepare(mac, archive("x86.zip"));
  ASSERT_EQ(code_of(refused), codes::EMULATOR_ARCHITECTURE);
  EXPECT_EQ(refused.error().message, "O executável extraído não corresponde a este computador.");
  EXPECT_FALSE(fs::exists(copy_of(mac)));
}

TEST_F(PreparePackageTest, FormatsWithoutAnUnpackerAreRefusedAfterStagingBegins) {
  write_file(dir / "in/image.dmg", "not unpacked here");
  // Calls package_for directly, because make_archive would pack an unknown format as a zip.
  const auto dmg = package_for(dir / "in/image.dmg", "dmg-emu", "dmg");
  const auto refused = prepare(dmg, dir / "in/image.dmg");
  ASSERT_EQ(code_of(refused), codes::PACKAGE_PLATFORM);
  EXPECT_EQ(refused.error().message, "Pacotes DMG só podem ser preparados no macOS.");
  // The staging folder stays behind after this refusal.
  EXPECT_EQ(staging_count(), 1u);
  const auto rar = package_for(dir / "in/image.dmg", "rar-emu", "rar");
  EXPECT_EQ(prepare(rar, dir / "in/image.dmg").error(),
            (LauncherError{codes::PACKAGE_FORMAT, "Formato de pacote não revisado."}));
}

TEST_F(PreparePackageTest, OnePreparationPerPackageIdInThreadsAndProcesses) {
  const auto package = make_package("pkg.zip", "zip", {{"emu.exe", fake_exe}});
  const auto other = make_package("other.zip", "zip", {{"emu.exe", fake_exe}}, "other-emu");
  const fs::path lock_path = storage.root / "emulators/packages/test-emu/install.lock";
  fs::create_directories(lock_path.parent_path());
  const LauncherError busy{codes::PACKAGE_BUSY, "Este emulador já está sendo preparado."};
  {
    // The lock file is created by hand, which is why its folder had to be made first. The inner
    // scope must end before the next block, where the child asks for the same lock without waiting
    // and would otherwise fail.
    auto held = os::FileLock::try_lock_exclusive(
        managed_path::create_new_file(lock_path.parent_path(), "install.lock").value());
    ASSERT_TRUE(held);
    Result<PreparedPackage> second;
    // Joined at once, so `second` is complete before it is read and no extra thread is running
    // when the next block forks.
    std::thread([&] { second = prepare(package, archive("pkg.zip")); }).join();
    EXPECT_EQ(second.error(), busy);
    EXPECT_TRUE(prepare(other, archive("other.zip")));  // another id proceeds
  }
  {
    LockInOtherProcess held(lock_path);
    EXPECT_EQ(prepare(package, archive("pkg.zip")).error(), busy);
  }
  // The lock file still exists here; only a held lock blocks, not the file's presence.
  EXPECT_TRUE(prepare(package, archive("pkg.zip")));
}

// Both helpers map a lock that would block to busy, and other failures, such as no locks being
// available, to a filesystem error. Otherwise a disk fault would look like another preparation in
// progress.
TEST(PackageLockErrorTest, OnlyAHeldLockIsBusy) {
  const auto would_block = std::make_error_code(std::errc::operation_would_block);
  const auto no_locks = std::make_error_code(std::errc::no_lock_available);
  EXPECT_EQ(package_preparing_error(would_block).code, codes::PACKAGE_BUSY);
  EXPECT_EQ(package_busy_error(would_block),
            (LauncherError{codes::PACKAGE_BUSY, "Os recursos do emulador já estão sendo preparados."}));
  EXPECT_EQ(package_preparing_error(no_locks).code, codes::FILESYSTEM_ERROR);
  EXPECT_EQ(package_busy_error(std::make_error_code(std::errc::io_error)).code, codes::FILESYSTEM_ERROR);
}

// A probe that ends the process on its n-th question, which extraction asks before every chunk.
class KillingProbe final : public SpaceProbe {
 public:
  explicit KillingProbe(int calls) : remaining_(calls) {}
  Result<std::uint64_t> available_bytes(const fs::path&) const override {
    // Counts down before testing, so a start value of 5 kills the process on the fifth call.
    if (--remaining_ == 0) ::raise(SIGKILL);
    return std::uint64_t{1} << 40;
  }

 private:
  // Mutable because available_bytes is const yet has to count its calls.
  mutable int remaining_;
};

TEST_F(PreparePackageTest, AKilledPreparationPublishesAllOrNothing) {
  Files files{{"emu.exe", fake_exe}};
  // Twenty files of 100000 bytes, about 2 MB in all, give extraction enough chunks to reach the
  // fifth question.
  for (int i = 0; i < 20; ++i) files.emplace("data/" + std::to_string(i) + ".bin", std::string(100000, 'a' + i));
  const auto package = make_package("pkg.zip", "zip", files);
  for (const bool before_rename : {false, true}) {
    SCOPED_TRACE(before_rename ? "before the rename" : "during extraction");
    const pid_t child = ::fork();
    if (child == 0) {
      if (before_rename) {
        // Set after the fork, so the hook exists only in the child and the parent's later
        // preparations run without it.
        install::detail::step_hook = [](std::string_view point) {
          if (point == "emulator-package-publish") ::raise(SIGKILL);
        };
      }
      // For the rename case the count is over a billion, so the hook ends the process, not the
      // probe.
      const KillingProbe probe(before_rename ? 1 << 30 : 5);
      (void)prepare_emulator_package(storage, package, archive("pkg.zip"), download::JobControl::unstoppable(), probe);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that misses its kill point reaches _exit(0) and fails here, so the test cannot pass
    // without a real kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(copy_of(package)));
  }
  // The first call succeeds despite what the killed processes left, since the system drops their
  // locks when they die. The second finds the published copy and verifies it.
  EXPECT_TRUE(prepare(package, archive("pkg.zip")));
  EXPECT_TRUE(prepare(package, archive("pkg.zip")));
}

}  // namespace
}  // namespace launcher::emulator_install
