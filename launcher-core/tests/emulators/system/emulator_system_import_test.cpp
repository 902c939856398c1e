/*
 * Imports system files into a temporary data folder and compares everything left on disk with what
 * should be there. Each test writes a source file outside that folder, runs the import for one
 * emulator and then looks at the returned name or error code, the copied file and the JSON record
 * beside it. The refusal, conflict and repeat tests also compare the folder's whole listing. The
 * final test interrupts the copy in a child process, to show that a partial file never gets the
 * final name.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "emulator_system_fixtures.hpp"
#include "emulator_test_support.hpp"
#include "emulators/system/emulator_system.hpp"
#include "emulators/system/emulator_system_formats.hpp"

namespace launcher::emulator_system {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatorKind;
using emulator_test::code_of;
using emulator_test::hex_digits;
using emulator_test::read_file;
using emulator_test::write_file;

// Gives the hexadecimal digest that the tests need to work out the name of an import record.
std::string sha256_of(std::string_view bytes) {
  Sha256 digest;
  digest.update(as_bytes(bytes));
  return digest.hex_digest();
}

class ImportTest : public emulator_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The data folder starts out empty, so an empty listing later proves that a refused import
    // created nothing.
    data = dir / "data";
    fs::create_directories(data);
  }
  // The source file, written outside the data folder.
  fs::path source(const std::string& name, std::string_view bytes) {
    const fs::path path = dir / "chosen" / name;
    write_file(path, bytes);
    return path;
  }
  // On success the result holds the plain file name, not a path.
  Result<std::string> import(EmulatorKind kind, const fs::path& file) {
    return import_into_data_directory(emulator_test::profile_of(kind), data, file);
  }
  // Every entry under the data folder, relative, sorted: what an import left behind.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      out.push_back(entry.path().lexically_relative(data).string());
    }
    // Directory iteration has no fixed order, so the sort makes two listings comparable.
    std::ranges::sort(out);
    return out;
  }
  fs::path data;
};

TEST_F(ImportTest, Pcsx2BiosLandsWithItsRecordOnce) {
  const std::string bios = emulator_test::ps2_bios();
  const fs::path file = source("bios1.bin", bios);
  ASSERT_EQ(import(EmulatorKind::pcsx2, file), "bios1.bin");
  EXPECT_EQ(read_file(data / "bios" / "bios1.bin"), bios);

  const std::string digest = sha256_of(bios);
  // The record's name joins the digest of the content with the digest of the file name. The same
  // bytes under another name therefore get a record of their own.
  const fs::path record = data / "launcher-imports" / (digest + "-" + sha256_of("bios1.bin") + ".json");
  // Compared byte by byte: keys in alphabetical order, two spaces of indent and no newline at the
  // end. A change in the JSON writer would show up here.
  EXPECT_EQ(read_file(record),
            "{\n"
            "  \"filename\": \"bios1.bin\",\n"
            "  \"profileId\": \"ps2\",\n"
            "  \"sha256\": \"" +
                digest +
                "\",\n"
                "  \"sizeBytes\": 4194304,\n"
                "  \"validation\": \"structure-only\"\n"
                "}");
  // A repeated import must find both the file and its record and leave them alone. The listing
  // rules out extra files, and the time stamp shows that the BIOS wasn't written again.
  const auto before = tree();
  const auto modified = fs::last_write_time(data / "bios" / "bios1.bin");
  ASSERT_EQ(import(EmulatorKind::pcsx2, file), "bios1.bin");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(fs::last_write_time(data / "bios" / "bios1.bin"), modified);
}

TEST_F(ImportTest, DifferentFileOrRecordIsAConflict) {
  write_file(data / "bios" / "bios1.bin", "mine");
  const auto conflict = import(EmulatorKind::pcsx2, source("bios1.bin", emulator_test::ps2_bios()));
  ASSERT_EQ(code_of(conflict), "SYSTEM_FILE_CONFLICT");
  EXPECT_EQ(conflict.error().message,
            "Já existe um arquivo diferente neste destino. Preserve-o e revise-o antes de importar.");
  EXPECT_EQ(read_file(data / "bios" / "bios1.bin"), "mine");
  // The conflict is found before any record is made, so no launcher-imports folder appears.
  EXPECT_EQ(tree(), (std::vector<std::string>{"bios", "bios/bios1.bin"}));

  // Another profile's record of the same content and name.
  const std::string keys = hex_digits(32) + "\n";
  // The path is the one this import will compute for itself, so it meets a record whose content
  // differs from what it would write.
  const fs::path record = data / "launcher-imports" / (sha256_of(keys) + "-" + sha256_of("keys.txt") + ".json");
  write_file(record, "{\n  \"profileId\": \"other\"\n}");
  const auto changed = import(EmulatorKind::cemu, source("keys.txt", keys));
  ASSERT_EQ(code_of(changed), "SYSTEM_FILE_CONFLICT");
  EXPECT_EQ(changed.error().message, "O registro de importação mudou. Revise-o antes de importar novamente.");
  // The key file is in place despite the error, because the record is dealt with after the copy.
  // This conflict doesn't undo the import.
  EXPECT_EQ(read_file(data / "keys.txt"), keys);
}

TEST_F(ImportTest, RefusalsComeBeforeAnythingIsCreated) {
  struct Case {
    EmulatorKind kind;
    std::string name;
    std::string bytes;
    const char* code;
  };
  // Each row fails for its own reason. The first is 9 MiB, over the 8 MiB limit, and the second
  // has a valid size but no table. Keys.txt differs from the accepted name only by its capital.
  // The last row has a valid BIOS, but CON is a reserved device name on Windows.
  const std::vector<Case> cases = {
      {EmulatorKind::pcsx2, "big.bin", std::string(9437184, '\0'), "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::pcsx2, "zeros.bin", std::string(4194304, '\0'), "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::cemu, "Keys.txt", hex_digits(32), "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::eden, "prod.keys", "some_other_key = " + hex_digits(32), "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::eden, "other.keys", emulator_test::prod_keys(), "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::rpcs3, "PS3UPDAT.PUP", "SCEUF", "FIRMWARE_INSTALL_REQUIRED"},
      {EmulatorKind::melonDs, "bios7.bin", "x", "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::azahar, "aes_keys.txt", "x", "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::dolphin, "IPL.bin", "x", "SYSTEM_FILE_UNKNOWN"},
      {EmulatorKind::pcsx2, "CON", emulator_test::ps2_bios(), "INVALID_INSTALLATION_PATH"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(import(c.kind, source(c.name, c.bytes))), c.code) << c.name;
    // The folder is shared by all rows, so it must still be empty after each one.
    EXPECT_EQ(tree(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(code_of(import(EmulatorKind::pcsx2, dir / "chosen" / "missing.bin")), "FILESYSTEM_ERROR");
}

TEST_F(ImportTest, DestinationsByEmulator) {
  // Eden's key files go into a keys subfolder, while Cemu's file lies directly in the data folder.
  ASSERT_EQ(import(EmulatorKind::eden, source("title.keys", hex_digits(32, '1') + " = " + hex_digits(32))),
            "title.keys");
  EXPECT_TRUE(fs::is_regular_file(data / "keys" / "title.keys"));
  ASSERT_EQ(import(EmulatorKind::cemu, source("keys.txt", hex_digits(32))), "keys.txt");
  EXPECT_TRUE(fs::is_regular_file(data / "keys.txt"));

  // PCSX2 can name its own BIOS folder in its settings. An absolute path outside the data folder
  // stops the import, and the missing folder below shows that it wasn't created.
  write_file(data / "inis" / "PCSX2.ini", "[Folders]\nBios = " + (dir / "elsewhere").string() + "\n");
  EXPECT_EQ(code_of(import(EmulatorKind::pcsx2, source("bios1.bin", emulator_test::ps2_bios()))),
            "SAVE_DIRECTORY_CHANGED");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // A relative setting is taken from the data folder, so the file lands in mine/bios and not in
  // the default bios.
  write_file(data / "inis" / "PCSX2.ini", "[Folders]\nBios = ./mine/bios/\n");
  ASSERT_EQ(import(EmulatorKind::pcsx2, source("bios1.bin", emulator_test::ps2_bios())), "bios1.bin");
  EXPECT_TRUE(fs::is_regular_file(data / "mine" / "bios" / "bios1.bin"));
}

// Runs an import in a child whose files may not grow past `max_file_bytes`; with `killed`, the write
// past it ends the child by its signal, else the write fails and the import reports it.
int import_in_limited_child(const fs::path& data, const fs::path& file, rlim_t max_file_bytes, bool killed) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Keeps the killed child from writing a core dump.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The limits are set only in the child, since they would otherwise hold for every later test
    // in this process.
    const rlimit limit{max_file_bytes, max_file_bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
    // Exit code 3 stands for the expected filesystem error and 4 for any other outcome, success
    // included. The caller gets the raw wait status and has to decode it.
    const auto result = import_into_data_directory(emulator_test::profile_of(EmulatorKind::pcsx2), data, file);
    ::_exit(code_of(result) == "FILESYSTEM_ERROR" ? 3 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST_F(ImportTest, InterruptedWriteLeavesNothingUnderTheFinalName) {
  const fs::path file = source("bios1.bin", emulator_test::ps2_bios());
  // The BIOS has 4,194,304 bytes and the child may write 65,536, so the copy breaks off early on.
  const int failed = import_in_limited_child(data, file, 65536, false);
  ASSERT_TRUE(WIFEXITED(failed));
  EXPECT_EQ(WEXITSTATUS(failed), 3);
  EXPECT_EQ(tree(), std::vector<std::string>{"bios"});  // the temporary file is gone too

  const int killed = import_in_limited_child(data, file, 65536, true);
  ASSERT_TRUE(WIFSIGNALED(killed));
  // A killed process can't clean up, so a temporary file may remain and the listing isn't compared
  // here. Only the final name must be free.
  EXPECT_FALSE(fs::exists(data / "bios" / "bios1.bin"));

  // The earlier interruptions must not block a normal import, which has to produce a complete
  // copy.
  ASSERT_EQ(import(EmulatorKind::pcsx2, file), "bios1.bin");
  EXPECT_EQ(read_file(data / "bios" / "bios1.bin"), read_file(file));
}

}  // namespace
}  // namespace launcher::emulator_system
