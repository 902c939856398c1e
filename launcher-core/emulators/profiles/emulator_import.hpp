#pragma once
// The system files (BIOS images) a console profile needs: whether a stored copy matches its expected
// size and MD5, and the import of a file the user chose.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "emulators/storage/emulator_storage.hpp"

namespace launcher::emulator {

// RetroArch and PPSSPP profiles: copies a file matching one of the profile's specs into
// "emulators/system/<profile>" under the name the profile lists and returns that name. Standalone profiles: under
// the emulator's data-folder lock, imports the file into its data folder.
Result<std::string> import_system_file(const EmulatorStorage& storage, std::string_view profile_id,
                                       const std::filesystem::path& source);

}  // namespace launcher::emulator
