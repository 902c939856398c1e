#pragma once
// The system files (BIOS images) a console profile needs: whether a stored copy matches its expected
// size and MD5, and the import of a file the user chose.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "emulators/emulator_storage.hpp"

namespace launcher::emulator {

// A source larger than every system file is never read past this.
inline constexpr std::size_t max_system_file_read = 1048577;

// Whether the file has the listed size and MD5. The managed opener's refusals are errors; a file that
// is simply different is false.
Result<bool> md5_file(const std::filesystem::path& path, const SystemFileSpec& spec);

// RetroArch and PPSSPP profiles: copies a file matching one of the profile's specs into
// "emulators/system/<profile>" under the name the profile lists and returns that name. Standalone profiles: under
// the emulator's data-folder lock, imports the file into its data folder.
Result<std::string> import_system_file(const EmulatorStorage& storage, std::string_view profile_id,
                                       const std::filesystem::path& source);

}  // namespace launcher::emulator
