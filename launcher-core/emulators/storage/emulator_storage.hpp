#pragma once
// Where each standalone emulator keeps its data, the rule that keeps saves out of game installations
// and unpacked packages, the checks that a data folder holds only plain files and folders, and the
// lock that lets one user of an emulator's data run at a time.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "catalog/store.hpp"
#include "emulators/storage/emulator_storage_ini.hpp"
#include "os/file_lock.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher {

// The kind of computer this build runs on.
inline constexpr PackageTarget host_target = PackageTarget::windowsX64;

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

// The open ".launcher-session.lock" of a data folder, locked; dropping it releases the lock, unless a
// child that was handed its descriptor still runs.
class DataDirectoryLock {
 public:
  explicit DataDirectoryLock(os::FileLock lock) : lock_(std::move(lock)) {}
  int descriptor() const { return lock_.file().fd(); }

 private:
  os::FileLock lock_;
};

// Creates the kind's data folder when missing and locks it without waiting: held by anyone, this
// process included, it is "EMULATOR_RUNNING".
Result<DataDirectoryLock> lock_data_directory(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                              PackageTarget target);

// ---- Configuration files -------------------------------------------------------------------------

// Brings the few INI settings of Azahar, Eden and RPCS3 that a launch relies on to their values.
Result<void> apply_launch_settings(const std::filesystem::path& data_folder, emulator::EmulatorKind kind,
                                   PackageTarget target);

}  // namespace emulator_storage

}  // namespace launcher
