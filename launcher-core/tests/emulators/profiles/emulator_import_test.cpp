// System files: RetroArch's copies matched by size and MD5 and never replaced, and the standalone
// import under the data-folder lock.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulators/profiles/emulator_import.hpp"
#include "emulators/profiles/emulator_import_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "registration_fixture.hpp"

namespace launcher::emulator {
namespace {

using namespace emulator_test;

// The result is lower-case hex, the form in which the specs hold their digests. EVP_Digest reports
// how many bytes it wrote, and only those are converted: 16 for MD5, so 32 digits.
std::string md5_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return to_lower_hex(std::span(digest, length));
}

class SystemFileImportTest : public RegistrationTest {
 protected:
  fs::path source(const std::string& name, std::string_view bytes) {
    write_file(dir / "chosen" / name, bytes);
    return dir / "chosen" / name;
  }
  fs::path stored(const std::string& name) const { return storage.root / "emulators/system/fds" / name; }

  // Both contents are 8192 bytes, so size alone cannot tell them apart. They must stay declared
  // above specs, whose initializer hashes them: members are built in declaration order.
  const std::string bios = std::string(8192, 'b');
  const std::string other = std::string(8192, 'o');
  // The first entry can match no file, because its digest has 33 characters. A file holding other
  // has its size and its first 32 digits, which tests that the whole digest is compared; one
  // holding bios tests that the search goes on to the second entry.
  testing::ScopedSystemFiles specs{"fds",
                                   {{"wrong.rom", 8192, md5_of(other) + "0"}, {"disksys.rom", 8192, md5_of(bios)}}};
};

TEST_F(SystemFileImportTest, AMatchingFileIsStoredOnceUnderTheSpecsName) {
  EXPECT_EQ(import_system_file(storage, "fds", source("whatever.bin", bios)).value(), "disksys.rom");
  EXPECT_EQ(read_file(stored("disksys.rom")), bios);
  const auto first_write = fs::last_write_time(stored("disksys.rom"));
  EXPECT_EQ(import_system_file(storage, "fds", source("again.bin", bios)).value(), "disksys.rom");
  // An unchanged write time shows that the second import left the stored copy alone instead of
  // writing it again.
  EXPECT_EQ(fs::last_write_time(stored("disksys.rom")), first_write);
  // stored("") is the folder itself; a single entry means no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(stored("")), fs::directory_iterator()), 1);
  EXPECT_TRUE(md5_file(stored("disksys.rom"), {"disksys.rom", 8192, md5_of(bios)}).value());
  EXPECT_FALSE(md5_file(stored("disksys.rom"), {"disksys.rom", 8192, md5_of(other)}).value());
}

TEST_F(SystemFileImportTest, Refusals) {
  const auto unknown = import_system_file(storage, "fds", source("other.bin", other));
  ASSERT_EQ(code_of(unknown), codes::SYSTEM_FILE_UNKNOWN);
  EXPECT_EQ(unknown.error().message,
            "O tamanho e o hash deste arquivo não correspondem a um arquivo de sistema conhecido do perfil.");
  EXPECT_EQ(code_of(import_system_file(storage, "fds", source("short.bin", "short"))), codes::SYSTEM_FILE_UNKNOWN);
  // psp is a known profile for which these bytes match nothing, while dreamcast is no profile at
  // all and gets its own code.
  EXPECT_EQ(code_of(import_system_file(storage, "psp", source("bios.bin", bios))), codes::SYSTEM_FILE_UNKNOWN);
  EXPECT_EQ(code_of(import_system_file(storage, "dreamcast", source("bios.bin", bios))), codes::PROFILE_UNAVAILABLE);

  fs::create_symlink(source("link-target.bin", bios), dir / "chosen" / "link.bin");
  EXPECT_EQ(code_of(import_system_file(storage, "fds", dir / "chosen" / "link.bin")), codes::UNSAFE_MANAGED_PATH);
  // The second name raises the link count of the file itself, so even hard.bin, the name it was
  // created under, is refused.
  fs::create_hard_link(source("hard.bin", bios), dir / "chosen" / "hard-2.bin");
  EXPECT_EQ(code_of(import_system_file(storage, "fds", dir / "chosen" / "hard.bin")), codes::UNSAFE_MANAGED_PATH);
  EXPECT_FALSE(fs::exists(stored("disksys.rom")));

  write_file(stored("disksys.rom"), other);
  const auto conflict = import_system_file(storage, "fds", source("bios.bin", bios));
  ASSERT_EQ(code_of(conflict), codes::SYSTEM_FILE_CONFLICT);
  EXPECT_EQ(conflict.error().message, "Já existe um arquivo diferente neste destino. Revise-o antes de importar.");
  EXPECT_EQ(read_file(stored("disksys.rom")), other);
}

// An import in a child whose files may not grow past 4 KiB: the write of the copy fails.
TEST_F(SystemFileImportTest, AFailedWriteLeavesNothingUnderTheSpecsName) {
  const fs::path file = source("bios.bin", bios);
  // The folder is made before the fork so that is_empty below has something to read even if the
  // child created nothing.
  ASSERT_TRUE(fs::create_directories(stored("")));
  const pid_t child = ::fork();
  if (child == 0) {
    // The copy needs 8192 bytes and the limit is 4096. Crossing it would kill the child with
    // SIGXFSZ; with the signal ignored, the write fails and the import can report it. _exit keeps
    // the child from running the parent's test teardown.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    ::_exit(code_of(import_system_file(storage, "fds", file)) == codes::FILESYSTEM_ERROR ? 3 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(fs::is_empty(stored("")));
  EXPECT_EQ(import_system_file(storage, "fds", file).value(), "disksys.rom");
}

TEST_F(SystemFileImportTest, StandaloneProfilesImportUnderTheDataFolderLock) {
  const fs::path file = source("bios.bin", bios);
  // This file matches nothing for nds, yet that is reported only once the emulator is registered
  // and the lock is free: both are checked before the file is judged.
  const auto missing = import_system_file(storage, "nds", file);
  ASSERT_EQ(code_of(missing), codes::EMULATOR_MISSING);
  EXPECT_EQ(missing.error().message, "Prepare o emulador antes de importar arquivos de sistema.");

  const auto nds = register_emulator(pool, storage, "nds", prepared(melonds).executable, std::nullopt, "1.1",
                                     download::JobControl::unstoppable())
                       .value();
  {
    LockInOtherProcess session(storage.root / "saves" / "nds" / ".launcher-session.lock");
    EXPECT_EQ(code_of(import_system_file(storage, "nds", file)), codes::EMULATOR_RUNNING);
  }
  // melonDS takes no file by import; the data folder's import answers for it.
  EXPECT_EQ(code_of(import_system_file(storage, "nds", file)), codes::SYSTEM_FILE_UNKNOWN);

  auto without_folder = nds;
  without_folder.data_directory.reset();
  ASSERT_TRUE(save_registration(storage, without_folder));
  EXPECT_EQ(code_of(import_system_file(storage, "nds", file)), codes::SAVE_DIRECTORY_PENDING);
}

}  // namespace
}  // namespace launcher::emulator
