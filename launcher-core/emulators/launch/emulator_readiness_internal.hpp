#pragma once
// What the module's own files and tests share; not part of its interface.
#include "emulators/launch/emulator_readiness.hpp"

namespace launcher::emulator {

// The profile's status, judged with a game's entry-point file when one is given. Reads and hashes the
// registered files every time; writes nothing.
Result<ProfileStatus> check_readiness(const EmulatorStorage& storage, std::string_view profile_id,
                                      const std::optional<std::filesystem::path>& entry_point);

}  // namespace launcher::emulator
