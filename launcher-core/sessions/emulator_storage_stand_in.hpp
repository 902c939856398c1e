#pragma once
// What the supervisor needs of the emulator storage until that area offers it: the canonical data root
// (as EmulatorStorage::new makes it) and the data-folder lock of a standalone emulator (as
// emulator_storage::lock_data_directory takes it, for the windowsX64 target).
#include <filesystem>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "os/file_lock.hpp"

namespace launcher::session {

// Creates "emulators" under the data root and returns the root in canonical form.
Result<std::filesystem::path> canonical_data_root(const std::filesystem::path& data_root);

// ".launcher-session.lock" in the emulator's folder under "saves", locked without waiting; held
// elsewhere: "EMULATOR_RUNNING".
Result<os::FileLock> lock_emulator_data_folder(const std::filesystem::path& data_root, emulator::EmulatorKind kind);

}  // namespace launcher::session
