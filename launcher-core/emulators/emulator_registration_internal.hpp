#pragma once
// What the registration procedure and the registration checks share.
#include "base/console_profiles.hpp"

namespace launcher::emulator {

// Every kind after RetroArch and PPSSPP runs on its own, with a data folder of its own.
inline bool standalone(EmulatorKind kind) { return kind >= EmulatorKind::melonDs; }

}  // namespace launcher::emulator
