/*
 * Runs the save folder functions against a real temporary directory, since links, permissions,
 * locks and special files are what they must judge. A fixture builds the storage under a fresh
 * data root for each test. The tests then go from mapping an emulator kind to its folder, through
 * the location rule, the PPSSPP folder preparation and the recursive scan, to the session lock.
 * The last group reads the PPSSPP marker file that can redirect its saves. Refusals are told apart
 * by error code, and some tests also compare the exact Portuguese message shown to the user.
 */
#include "emulators/storage/emulator_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "emulator_test_support.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"

namespace launcher::emulator_storage {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatorKind;
using emulator_test::code_of;
using emulator_test::write_file;
constexpr auto windowsX64 = PackageTarget::windowsX64;

// Compared in full with the error for a relative folder, so a change of wording in the launcher
// must be made here too.
const std::string location_message = "A pasta de saves precisa ficar fora das instalações de jogos e emuladores.";
const std::string scan_message =
    "A pasta de dados contém um link ou arquivo especial. Mantenha os saves em arquivos e pastas regulares, fora "
    "das instalações.";

class StorageTest : public emulator_test::TempDirTest {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can dereference the
  // storage without checking it. The base SetUp has to come first because it provides the
  // temporary directory that the root is built from.
  void SetUp() override {
    TempDirTest::SetUp();
    root = dir / "data";
    const auto built = EmulatorStorage::create({root / "library.sqlite"}, root, windowsX64);
    ASSERT_TRUE(built.has_value());
    storage.emplace(*built);
  }

  fs::path root;
  // Optional because the storage can only be built once the temporary directory is known, in
  // SetUp.
  std::optional<EmulatorStorage> storage;
};

TEST_F(StorageTest, TheBuilderCreatesEmulatorsAndKeepsTheRootCanonical) {
  EXPECT_TRUE(fs::is_directory(root / "emulators"));
  EXPECT_EQ(storage->root, root);
  // The stored root has its parent steps resolved: data/../data comes back as plain data. An empty
  // first argument is accepted as well.
  EXPECT_EQ(EmulatorStorage::create({}, dir / "data/../data", windowsX64).value().root, root);
  // The managed folder creation refuses a data root that is a link.
  fs::create_directory_symlink(root, dir / "alias");
  EXPECT_EQ(code_of(EmulatorStorage::create({}, dir / "alias", windowsX64)), codes::UNSAFE_MANAGED_PATH);
  write_file(dir / "file", "x");
  EXPECT_EQ(code_of(EmulatorStorage::create({}, dir / "file", windowsX64)), codes::UNSAFE_MANAGED_PATH);
}

TEST_F(StorageTest, EachStandaloneKindHasItsDataFolder) {
  // Each folder name is part of where users' saves live on disk, so a changed name would make the
  // launcher look in another folder. RetroArch and PPSSPP are absent from the table because they
  // have no folder of this kind and are checked below as refusals.
  const std::vector<std::pair<EmulatorKind, std::string>> folders = {
      {EmulatorKind::melonDs, "nds"}, {EmulatorKind::azahar, "3ds"}, {EmulatorKind::dolphin, "dolphin"},
      {EmulatorKind::pcsx2, "ps2"},   {EmulatorKind::cemu, "wiiu"},  {EmulatorKind::eden, "switch"},
      {EmulatorKind::rpcs3, "ps3"}};
  for (const auto& [kind, name] : folders) {
    EXPECT_EQ(data_directory_path(root, kind, windowsX64).value(), root / "saves" / name);
  }
  const auto retroarch = data_directory_path(root, EmulatorKind::retroArch, windowsX64);
  EXPECT_EQ(code_of(retroarch), codes::PROFILE_UNAVAILABLE);
  EXPECT_EQ(retroarch.error().message, "Este perfil usa outro fluxo de saves.");
  EXPECT_EQ(code_of(data_directory_path(root, EmulatorKind::ppsspp, windowsX64)), codes::PROFILE_UNAVAILABLE);
}

// Sets HOME for the test's duration.
class HomeVariable {
 public:
  // An empty optional removes HOME altogether, which is a different case from setting it to an
  // empty string.
  explicit HomeVariable(const std::optional<std::string>& value) {
    // The old value is copied before HOME changes, because the pointer from getenv may no longer
    // be valid after setenv or unsetenv.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(StorageTest, Rpcs3OnAMacKeepsItsDataUnderHome) {
  // Both Mac targets resolve to the same folder, which lies under HOME and not under the data root
  // that is passed in.
  for (const PackageTarget mac : {PackageTarget::macArm64, PackageTarget::macX64}) {
    {
      // The inner block ends the lock and puts HOME back before the unset case starts. The second
      // round locks the same folder again, so a lock that outlived its round would make that round
      // fail.
      HomeVariable home(dir.string() + "/home");
      const fs::path expected = dir / "home" / "Library" / "Application Support" / "rpcs3";
      EXPECT_EQ(data_directory_path(root, EmulatorKind::rpcs3, mac).value(), expected);
      const auto lock = lock_data_directory(root, EmulatorKind::rpcs3, mac);
      ASSERT_TRUE(lock.has_value()) << lock.error().code;
      // Taking the lock also creates the folder chain: nothing under home exists before this call.
      EXPECT_TRUE(fs::is_regular_file(expected / ".launcher-session.lock"));
    }
    HomeVariable no_home(std::nullopt);
    // Without HOME there is no folder to fall back to, so both the lookup and the lock report a
    // changed save directory.
    const auto unset = data_directory_path(root, EmulatorKind::rpcs3, mac);
    EXPECT_EQ(code_of(unset), codes::SAVE_DIRECTORY_CHANGED);
    EXPECT_EQ(unset.error().message,
              "A pasta de dados do emulador mudou. Restaure a pasta preparada pelo launcher antes de jogar.");
    EXPECT_EQ(code_of(lock_data_directory(root, EmulatorKind::rpcs3, mac)), codes::SAVE_DIRECTORY_CHANGED);
  }
}

TEST_F(StorageTest, TheLocationRuleKeepsSavesOutOfInstallationsAndPackages) {
  // The folders are created first because the location rule resolves real paths: one that doesn't
  // exist gives a filesystem error, as the last case shows.
  for (const char* folder : {"installations", "installations/game", "emulators/packages", "emulators/packages/x/y",
                             "saves", "emulators/packages2", "installations-old"}) {
    fs::create_directories(root / folder);
  }
  // The link itself sits outside the installations, so only a check of its resolved target can
  // refuse it.
  fs::create_directory_symlink(root / "installations" / "game", dir / "through-link");
  struct Case {
    fs::path folder;
    std::string code;
  };
  // An empty code means success. The names packages2 and installations-old begin with the text of
  // a forbidden folder yet are allowed, so the comparison has to go by whole path components, not
  // by string prefix. The path saves/../saves is refused although it leads to an allowed folder,
  // because a parent step is rejected before anything is resolved.
  const std::vector<Case> cases = {
      {root / "saves", ""},
      {root / "emulators/packages2", ""},
      {root / "installations-old", ""},
      {root / "installations", codes::SAVE_DIRECTORY_UNSAFE},
      {root / "installations/game", codes::SAVE_DIRECTORY_UNSAFE},
      {root / "emulators/packages/x/y", codes::SAVE_DIRECTORY_UNSAFE},
      {dir / "through-link", codes::SAVE_DIRECTORY_UNSAFE},
      {"saves", codes::SAVE_DIRECTORY_UNSAFE},
      {root / "saves/../saves", codes::SAVE_DIRECTORY_UNSAFE},
      {root / "missing", codes::FILESYSTEM_ERROR},
  };
  write_file(root / "file", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(code_of(check_save_directory_location(root, c.folder)), c.code);
  }
  // A regular file exists and resolves, yet it is no directory, so it counts as unsafe and not as
  // a filesystem error.
  EXPECT_EQ(code_of(check_save_directory_location(root, root / "file")), codes::SAVE_DIRECTORY_UNSAFE);
  EXPECT_EQ(check_save_directory_location(root, "relative").error().message, location_message);
}

TEST_F(StorageTest, PreparationRefusesForbiddenPlacesBeforeCreatingAnything) {
  struct Case {
    fs::path folder;
    std::string code;
  };
  fs::create_directories(root / "installations");
  // Two codes separate two causes. An absolute path in a forbidden place is unsafe, while a
  // relative path or one with a parent step counts as a save folder not yet determined, even when
  // it would end up in the installations.
  const std::vector<Case> cases = {
      {root / "installations/game/memstick", codes::SAVE_DIRECTORY_UNSAFE},
      {root / "emulators/packages/ppsspp/memstick", codes::SAVE_DIRECTORY_UNSAFE},
      {"relative/memstick", codes::SAVE_DIRECTORY_PENDING},
      {root / "saves/../installations/memstick", codes::SAVE_DIRECTORY_PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(code_of(prepare_ppsspp_save_directory(root, c.folder)), c.code);
  }
  // The parents of the refused folders must still be missing. If preparation created the folder
  // first and checked it afterwards, these directories would be left inside the installation and
  // package areas.
  EXPECT_FALSE(fs::exists(root / "installations/game"));
  EXPECT_FALSE(fs::exists(root / "emulators/packages"));
  EXPECT_EQ(prepare_ppsspp_save_directory(root, "relative").error().message,
            "Não foi possível determinar a pasta de saves do PPSSPP. Prepare o pacote oficial ou confira sua "
            "configuração.");
}

TEST_F(StorageTest, PreparationCreatesProbesAndLeavesNoProbeBehind) {
  // Neither psp nor deep exists yet, so preparation has to create several levels in one call.
  const fs::path folder = root / "saves" / "psp" / "deep";
  const auto prepared = prepare_ppsspp_save_directory(root, folder);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().code;
  EXPECT_EQ(*prepared, folder);
  // Preparation tests writing with a probe file, and an empty folder shows that the probe was
  // removed again.
  EXPECT_TRUE(fs::is_empty(folder));
  // An existing folder reached through a link comes back canonical.
  fs::create_directory_symlink(root / "saves", dir / "saves-link");
  EXPECT_EQ(prepare_ppsspp_save_directory(root, dir / "saves-link" / "psp").value(), root / "saves" / "psp");
  // A folder that cannot be written fails at the probe.
  if (::geteuid() != 0) {
    // Root can write whatever the mode bits say, so the probe would succeed and this part runs
    // only for other users.
    fs::create_directories(root / "read-only");
    fs::permissions(root / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    // The folder already exists and its location is allowed, so the failure can only come from the
    // attempt to write.
    EXPECT_EQ(code_of(prepare_ppsspp_save_directory(root, root / "read-only")), codes::FILESYSTEM_ERROR);
    fs::permissions(root / "read-only", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(root / "read-only"));
  }
}

TEST_F(StorageTest, ScanCountsEntriesOfEveryLevel) {
  const fs::path folder = root / "saves" / "ps2";
  fs::create_directories(folder / "cards");
  // The scanned folder itself isn't counted: 99,999 files plus cards make 100,000 entries, which
  // is exactly the limit.
  for (int i = 0; i < 99999; ++i) write_file(folder / "cards" / std::to_string(i), "");
  EXPECT_TRUE(scan_data_directory(folder).has_value());  // 99,999 files and their folder
  // This is entry 100,001. It lies one level above the others, so the count has to run across the
  // whole tree and not start again in each folder.
  write_file(folder / "one-more", "");
  const auto over = scan_data_directory(folder);
  ASSERT_EQ(code_of(over), codes::SAVE_DIRECTORY_LIMIT);
  EXPECT_EQ(over.error().message,
            "A pasta de dados excede 100 mil entradas. Separe arquivos que não são dados do emulador antes de "
            "verificar novamente.");
}

TEST_F(StorageTest, ScanGoesSixtyFourLevelsDeep) {
  const fs::path folder = root / "saves" / "nds";
  fs::path deepest = folder;
  // Builds 64 nested folders below the scanned one. A file inside the 64th is still accepted,
  // while a 65th folder is refused even though it is empty.
  for (int level = 0; level < 64; ++level) deepest /= "d";
  fs::create_directories(deepest);
  write_file(deepest / "save.sav", "x");
  EXPECT_TRUE(scan_data_directory(folder).has_value());
  fs::create_directory(deepest / "d");
  const auto too_deep = scan_data_directory(folder);
  ASSERT_EQ(code_of(too_deep), codes::SAVE_DIRECTORY_UNSAFE);
  EXPECT_EQ(too_deep.error().message, scan_message);
}

TEST_F(StorageTest, ScanRefusesLinksSpecialFilesAndSharedFiles) {
  const fs::path folder = root / "saves" / "3ds";
  // Rebuilds the folder from nothing, so that what one case planted can't cause the refusal in the
  // next.
  const auto fresh = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder / "sub");
    write_file(folder / "sub" / "save", "x");
  };
  // The hard link gets its second name outside the scanned folder, so the scan can notice it only
  // by the link count of the file inside. The folder link points to an ancestor of the scanned
  // folder, so following it would lead the scan back into itself.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"second hard link", [&] { fs::create_hard_link(folder / "sub" / "save", dir / "elsewhere"); }},
      {"file link", [&] { fs::create_symlink(folder / "sub" / "save", folder / "sub" / "link"); }},
      {"folder link", [&] { fs::create_directory_symlink(dir, folder / "out"); }},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere", folder / "dangling"); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((folder / "sub" / "pipe").c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fresh();
    // The same tree passes before the change, which ties the refusal below to the one entry that
    // the case adds.
    EXPECT_TRUE(scan_data_directory(folder).has_value());
    make();
    EXPECT_EQ(code_of(scan_data_directory(folder)), codes::SAVE_DIRECTORY_UNSAFE);
    // Only the hard link case makes this file, and it is out of reach of the cleanup in fresh. In
    // the other cases remove finds nothing and just returns false.
    fs::remove(dir / "elsewhere");
  }
  EXPECT_EQ(code_of(scan_data_directory(root / "saves" / "missing")), codes::FILESYSTEM_ERROR);
}

TEST_F(StorageTest, ScanSkipsASubfolderThatVanishes) {
  const fs::path folder = root / "saves" / "dolphin";
  fs::create_directories(folder / "GC");
  // The subfolder is listed by its parent but removed before the scan reaches it: a folder without
  // search permission on its parent behaves otherwise, so the removal happens from a second thread
  // racing the scan over many rounds; whatever it meets, the scan never reports an error.
  for (int round = 0; round < 200; ++round) {
    // Recreated each round because the previous remover deleted it. The scan may see the folder,
    // miss it or lose it halfway, and all three must count as success.
    fs::create_directories(folder / "GC" / "card");
    std::thread remover([&] { fs::remove_all(folder / "GC" / "card"); });
    const auto scanned = scan_data_directory(folder);
    // The join comes before the assertion, because a failed assertion returns from the test and
    // destroying a thread that is still joinable ends the process.
    remover.join();
    ASSERT_TRUE(scanned.has_value()) << scanned.error().code;
  }
}

TEST_F(StorageTest, TheDataFolderLockIsHeldOncePerOpenFile) {
  // Not const, because the test later overwrites it to release the lock.
  auto first = lock_data_directory(root, EmulatorKind::pcsx2, windowsX64);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_TRUE(fs::is_regular_file(root / "saves" / "ps2" / ".launcher-session.lock"));
  // The second attempt comes from the same process and is still refused. The lock must therefore
  // belong to the open file and not to the process, as a plain POSIX record lock would let the
  // same process through.
  const auto second = lock_data_directory(root, EmulatorKind::pcsx2, windowsX64);
  ASSERT_EQ(code_of(second), codes::EMULATOR_RUNNING);
  EXPECT_EQ(second.error().message,
            "Este emulador já está aberto. Encerre o jogo ou a configuração antes de continuar.");
  // Each emulator has its own lock file, so a running PCSX2 doesn't block Cemu. This lock is a
  // temporary and ends with the statement.
  EXPECT_TRUE(lock_data_directory(root, EmulatorKind::cemu, windowsX64).has_value());

  // Another process meets the same lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the parent's open file but opens the lock file anew here, so it meets the
    // lock as a stranger would. It reports through its exit code and leaves with _exit, so that no
    // destructor or test teardown runs twice on the shared temporary directory.
    const auto other = lock_data_directory(root, EmulatorKind::pcsx2, windowsX64);
    ::_exit(!other && other.error().code == codes::EMULATOR_RUNNING ? 0 : 1);
  }
  int status = 0;
  // Waiting also matters for the release below: until the child is gone, it holds a copy of the
  // parent's descriptor, which could keep the lock alive.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first = std::unexpected(LauncherError{});  // drops the lock
  EXPECT_TRUE(lock_data_directory(root, EmulatorKind::pcsx2, windowsX64).has_value());
}

TEST_F(StorageTest, ALockFileThatIsNoPlainFileIsUnsafe) {
  // A folder takes the place of the lock file, which must be refused and not reported as a running
  // emulator.
  fs::create_directories(root / "saves" / "nds" / ".launcher-session.lock");
  EXPECT_EQ(code_of(lock_data_directory(root, EmulatorKind::melonDs, windowsX64)), codes::UNSAFE_MANAGED_PATH);
  write_file(dir / "target", "");
  fs::create_directories(root / "saves" / "3ds");
  // The link leads to an ordinary file, yet it is refused: the lock file itself has to be the
  // plain file, not what it points to.
  fs::create_symlink(dir / "target", root / "saves" / "3ds" / ".launcher-session.lock");
  EXPECT_EQ(code_of(lock_data_directory(root, EmulatorKind::azahar, windowsX64)), codes::UNSAFE_MANAGED_PATH);
  // A link on the way to the data folder is refused by the managed folder creation.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "saves" / "switch");
  EXPECT_EQ(code_of(lock_data_directory(root, EmulatorKind::eden, windowsX64)), codes::UNSAFE_MANAGED_PATH);
}

class MemstickTest : public StorageTest {
 protected:
  // Only the folder of this path matters in the last two tests, which never create the executable.
  fs::path exe() const { return dir / "ppsspp" / "PPSSPPWindows64.exe"; }
  Result<fs::path> memstick() const { return ppsspp_memstick_directory(exe(), windowsX64); }
};

TEST_F(MemstickTest, WithoutAMarkerTheFolderIsBesideTheExecutable) {
  write_file(exe(), "");
  // This is only a computed path: the memstick folder isn't created by the test and need not
  // exist.
  EXPECT_EQ(memstick().value(), dir / "ppsspp" / "memstick");
  // The rule of a folder beside the executable holds for Windows only. A bare file name has no
  // directory to start from, so it is left undetermined as well.
  EXPECT_EQ(code_of(ppsspp_memstick_directory(exe(), PackageTarget::macArm64)), codes::SAVE_DIRECTORY_PENDING);
  EXPECT_EQ(code_of(ppsspp_memstick_directory("PPSSPPWindows64.exe", windowsX64)), codes::SAVE_DIRECTORY_PENDING);
}

TEST_F(MemstickTest, TheMarkersFirstLineNamesTheFolder) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string path = "/data/saves/psp";
  struct Case {
    std::string name;
    std::string text;
    std::string code;
  };
  // Fills the marker to exactly 65,536 bytes: 15 for the path, 1 for the newline and 65,520 of
  // filler. One more byte is refused, although the first line is the same in both.
  const std::string padded = path + "\n" + std::string(65536 - path.size() - 1, 'x');
  // Repeated byte order marks and a carriage return are stripped before the first line is used. An
  // empty first line isn't skipped in favour of the second, and one invalid byte spoils the
  // marker.
  const std::vector<Case> cases = {
      {"plain", path, ""},
      {"crlf and more lines", path + "\r\nsecond\r\n", ""},
      {"boms", bom + bom + path + "\r\nsecond", ""},
      {"65536 bytes", padded, ""},
      {"65537 bytes", padded + "x", codes::SAVE_DIRECTORY_PENDING},
      {"relative", "data/saves\n", codes::SAVE_DIRECTORY_PENDING},
      {"empty first line", "\n" + path + "\n", codes::SAVE_DIRECTORY_PENDING},
      {"empty", "", codes::SAVE_DIRECTORY_PENDING},
      {"not utf-8", path + "\xff", codes::SAVE_DIRECTORY_PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "ppsspp" / "installed.txt", c.text);
    const auto folder = memstick();
    EXPECT_EQ(code_of(folder), c.code);
    if (folder) {
      EXPECT_EQ(*folder, path);
    }
  }
}

TEST_F(MemstickTest, AMarkerThatIsNoPlainFileIsUnsafe) {
  // A marker that exists but can't be trusted as a file is an error, so the lookup doesn't quietly
  // fall back to the folder beside the executable.
  fs::create_directories(dir / "ppsspp" / "installed.txt");
  EXPECT_EQ(code_of(memstick()), codes::UNSAFE_MANAGED_PATH);
}

}  // namespace
}  // namespace launcher::emulator_storage
