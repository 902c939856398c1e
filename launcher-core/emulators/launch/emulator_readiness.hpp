#pragma once
// Whether a console profile, or one game of it, can be played now, and every reason why not. Problems
// the user can act on are issues of the status; an error means the status could not be computed.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "emulators/storage/emulator_storage.hpp"

namespace launcher::emulator {

// check_readiness without a game.
Result<ProfileStatus> profile_status(const EmulatorStorage& storage, std::string_view profile_id);

// The status of a game: its console profile's issues, then its own (installation, entry-point format,
// disc and track lists).
Result<ProfileStatus> game_preparation(const EmulatorStorage& storage, std::string_view game_id);

}  // namespace launcher::emulator
