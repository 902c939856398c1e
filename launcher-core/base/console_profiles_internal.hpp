#pragma once
// What the module's own files and tests share; not part of its interface.
#include "base/console_profiles.hpp"

namespace launcher::emulator {

// Rows 1 to 12 of the table: the RetroArch consoles and PSP.
std::vector<EmulatorProfile> libretro_profiles();

}  // namespace launcher::emulator
