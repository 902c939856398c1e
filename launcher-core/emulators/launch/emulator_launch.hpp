#pragma once
// The command a session supervisor starts: a game session (RetroArch gets a configuration file of its
// own per session) or a configuration session that opens a standalone emulator without a game.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "base/records/supervisor.hpp"
#include "emulators/storage/emulator_storage.hpp"

namespace launcher::emulator {

// Refuses while the game's status holds any issue (with its first one); for RetroArch creates the
// game's save folders, the profile's system folder and the session's folder with its "retroarch.cfg".
Result<LaunchCommand> prepare_game_launch(const EmulatorStorage& storage, std::string_view game_id,
                                          std::string_view session_id);

// A standalone emulator opened without a game; the profile's other issues do not block it.
Result<LaunchCommand> prepare_configuration_launch(const EmulatorStorage& storage, std::string_view profile_id,
                                                   std::string_view session_id);

}  // namespace launcher::emulator
