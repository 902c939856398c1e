#pragma once
// Package archives made by the tests (zip, 7zz, tar -J) from files they write, the list entry that
// reviews them, a data root with its emulator storage, and a lock held by another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/sha256.hpp"
#include "binary_fixtures/binary_fixtures.hpp"
#include "emulator_test_support.hpp"
#include "emulators/packages/emulator_install.hpp"

namespace launcher::emulator_test {

inline std::string sha256_text(std::string_view bytes) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hash.hex_digest();
}

inline std::string file_sha256(const fs::path& path) { return sha256_text(read_file(path)); }

inline void run_in(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

using Files = std::map<std::string, std::string>;  // relative path -> bytes

// Writes `files` into a fresh folder and packs it as `format` ("zip", "7z" or "tar.xz") into `archive`.
inline void make_archive(const fs::path& archive, const std::string& format, const Files& files) {
  const fs::path tree = archive.parent_path() / (archive.filename().string() + ".tree");
  fs::create_directories(tree);
  for (const auto& [path, bytes] : files) write_file(tree / path, bytes);
  const std::string target = "'" + archive.string() + "'";
  if (format == "7z") {
    run_in(tree, "7zz a -t7z " + target + " .");
  } else if (format == "tar.xz") {
    run_in(tree, "tar -cJf " + target + " *");
  } else {
    run_in(tree, "zip -qr " + target + " .");
  }
  fs::remove_all(tree);
}

// A list entry for windowsX64 that reviews exactly this archive.
inline EmulatorPackage package_for(const fs::path& archive, std::string id, std::string format,
                                   std::string entrypoint = "emu.exe") {
  EmulatorPackage package;
  package.id = std::move(id);
  package.name = "Test";
  package.version = "1.0";
  package.targets = {PackageTarget::windowsX64};
  package.url = "https://localhost/package";
  package.format = std::move(format);
  package.size_bytes = fs::exists(archive) ? fs::file_size(archive) : 0;
  package.sha256 = fs::exists(archive) ? file_sha256(archive) : std::string(64, '0');
  package.max_expanded_bytes = 64 * 1024 * 1024;
  package.entrypoint = std::move(entrypoint);
  return package;
}

inline const std::string fake_exe = binary_fixtures::pe_executable();

// Holds an exclusive flock on `path` in a child process until `release` is called.
class LockInOtherProcess {
 public:
  explicit LockInOtherProcess(const fs::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char held = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
      (void)!::write(ready[1], &held, 1);
      ::pause();
      ::_exit(0);
    }
    char held = '0';
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, '1');
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~LockInOtherProcess() { release(); }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PackageTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "in");
    storage = EmulatorStorage::create({dir / "data/library.sqlite"}, dir / "data", PackageTarget::windowsX64).value();
  }

  // An archive of `files` in "in/<name>" and the entry that reviews it.
  EmulatorPackage make_package(const std::string& name, const std::string& format, const Files& files,
                               std::string id = "test-emu", std::string entrypoint = "emu.exe") {
    const fs::path archive = dir / "in" / name;
    make_archive(archive, format, files);
    return package_for(archive, std::move(id), format, std::move(entrypoint));
  }

  fs::path copy_of(const EmulatorPackage& package) const {
    return storage.root / "emulators/packages" / package.id / package.sha256;
  }

  std::size_t staging_count() const {
    const fs::path staging = storage.root / "emulators/staging";
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
  }

  EmulatorStorage storage;
};

}  // namespace launcher::emulator_test
