#pragma once
// The reviewed emulator and libretro core packages compiled into the program, and choosing among them.
// Every operation reads the list afresh: no parsed copy outlives a call.
#include <string_view>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"

namespace launcher::emulator_install {

// The name by which the package list names the emulator of a profile's kind ("RetroArch", "PPSSPP", ...).
std::string_view emulator_display_name(emulator::EmulatorKind kind);

// Every entry of the list, in list order. An unreadable list is "INVALID_DATA".
Result<std::vector<EmulatorPackage>> load_package_manifest();

// The packages a profile needs on `target`: its emulator, then its libretro core when it has one.
// Each must be the only match; otherwise "PACKAGE_UNAVAILABLE".
Result<std::vector<EmulatorPackage>> select_profile_packages(std::string_view profile_id, PackageTarget target);

// The first entry with exactly this id, when it runs on `target` (an Intel-only package runs on an
// Apple-silicon Mac). "PACKAGE_UNKNOWN" or "EMULATOR_ARCHITECTURE" otherwise.
Result<EmulatorPackage> find_package(std::string_view package_id, PackageTarget target);

// The entries named `wanted_name` that list `target`, in list order. The emulator itself (a wanted name
// equal to `emulator_name`) must also carry the reviewed version; cores are not pinned.
std::vector<const EmulatorPackage*> filter_packages(const std::vector<EmulatorPackage>& entries,
                                                    std::string_view wanted_name, std::string_view emulator_name,
                                                    std::string_view reviewed_version, PackageTarget target);

}  // namespace launcher::emulator_install
