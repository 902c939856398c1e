#pragma once
// The system-file specs of a profile as the checks and the import see them.
#include <optional>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"
#include "emulators/profiles/emulator_import.hpp"

namespace launcher::emulator {

// A source larger than every system file is never read past this.
inline constexpr std::size_t max_system_file_read = 1048577;

// Whether the file has the listed size and MD5. The managed opener's refusals are errors; a file that
// is simply different is false.
Result<bool> md5_file(const std::filesystem::path& path, const SystemFileSpec& spec);

// The profile's specs, or the list a test put in their place.
std::vector<SystemFileSpec> system_file_specs(const EmulatorProfile& profile);

namespace testing {

// Replaces one profile's specs while it lives: no file a test can make has the MD5 of a real BIOS.
class ScopedSystemFiles {
 public:
  ScopedSystemFiles(std::string profile_id, std::vector<SystemFileSpec> specs);
  ~ScopedSystemFiles();
  ScopedSystemFiles(const ScopedSystemFiles&) = delete;
  ScopedSystemFiles& operator=(const ScopedSystemFiles&) = delete;
};

}  // namespace testing
}  // namespace launcher::emulator
