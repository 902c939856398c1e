#pragma once
// The system-file specs of a profile as the checks and the import see them.
#include <optional>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"

namespace launcher::emulator {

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
