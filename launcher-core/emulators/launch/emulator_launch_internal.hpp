#pragma once
// What the module's own files and tests share; not part of its interface.
#include "emulators/launch/emulator_launch.hpp"

namespace launcher::emulator {

// The command of a standalone emulator: its data-folder arguments, then the game's when a ROM is given.
Result<LaunchCommand> standalone_arguments(const EmulatorProfile& profile, const EmulatorRegistration& registration,
                                           PackageTarget target, const std::optional<std::filesystem::path>& rom);

// A path as an emulator configuration file holds it: UTF-8, "/"-separated, without quotes or line breaks.
Result<std::string> config_path_text(const std::filesystem::path& path);

}  // namespace launcher::emulator
