#pragma once
// Where each standalone emulator keeps its data, the rule that keeps saves out of game installations
// and unpacked packages, the checks that a data folder holds only plain files and folders, and the
// lock that lets one user of an emulator's data run at a time.
#include <filesystem>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "catalog/store.hpp"
#include "os/file_lock.hpp"

namespace launcher {

// The context of every emulator operation; read-only once built.
struct EmulatorStorage {
  LibraryStore store;
  std::filesystem::path root;  // the data root, canonical
  PackageTarget target;        // this computer

  // Creates "emulators" under the data root and keeps the root in canonical form.
  static Result<EmulatorStorage> create(LibraryStore store, const std::filesystem::path& data_root,
                                        PackageTarget target);
};

namespace emulator_storage {

// The data folder of a standalone emulator's kind (neither created nor checked). RetroArch and PPSSPP
// have none ("PROFILE_UNAVAILABLE"); RPCS3 on a Mac keeps its data under $HOME.
Result<std::filesystem::path> data_directory_path(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                                  PackageTarget target);

// The folder, canonical, when it is an absolute existing folder outside root/"installations" and
// root/"emulators/packages"; "SAVE_DIRECTORY_UNSAFE" otherwise.
Result<std::filesystem::path> check_save_directory_location(const std::filesystem::path& root,
                                                            const std::filesystem::path& folder);

// Refuses a forbidden place before creating anything, creates the folder, applies the location rule
// and proves with a probe file, removed again, that the folder can be written. Returns it canonical.
Result<std::filesystem::path> prepare_ppsspp_save_directory(const std::filesystem::path& root,
                                                            const std::filesystem::path& folder);

// Walks the folder without reading any file: links, special files, files with a second hard link and
// depths over 64 are "SAVE_DIRECTORY_UNSAFE"; more than 100000 entries "SAVE_DIRECTORY_LIMIT".
Result<void> scan_data_directory(const std::filesystem::path& folder);

// The open ".launcher-session.lock" of a data folder, locked; dropping it releases the lock.
class DataDirectoryLock {
 public:
  explicit DataDirectoryLock(os::FileLock lock) : lock_(std::move(lock)) {}

 private:
  os::FileLock lock_;
};

// Creates the kind's data folder when missing and locks it without waiting: held by anyone, this
// process included, it is "EMULATOR_RUNNING".
Result<DataDirectoryLock> lock_data_directory(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                              PackageTarget target);

// The folder PPSSPP keeps its saves in: the first line of "installed.txt" beside the executable, or
// "memstick" beside it when there is no such file. Neither created nor canonicalized.
Result<std::filesystem::path> ppsspp_memstick_directory(const std::filesystem::path& executable, PackageTarget target);

}  // namespace emulator_storage
}  // namespace launcher
