#pragma once
// What the module's own files and tests share; not part of its interface.
#include "emulators/system/emulator_system_formats.hpp"

namespace launcher::emulator_system {

// "SYSTEM_FILE_UNKNOWN": the file is not the system file it was taken for.
LauncherError unknown_file_error();

}  // namespace launcher::emulator_system
