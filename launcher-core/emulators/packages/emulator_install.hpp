#pragma once
// The reviewed emulator and libretro core packages compiled into the program, and choosing among them.
// Every operation reads the list afresh: no parsed copy outlives a call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "emulators/packages/package_transfer.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "install/archive/space_probe.hpp"
#include "os/file_lock.hpp"
#include "queue/job_control.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::emulator_install {

// The packages a profile needs on `target`: its emulator, then its libretro core when it has one.
// Each must be the only match; otherwise "PACKAGE_UNAVAILABLE".
Result<std::vector<EmulatorPackage>> select_profile_packages(std::string_view profile_id, PackageTarget target);

}  // namespace launcher::emulator_install
