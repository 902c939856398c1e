#pragma once
// The game commands of the game page, each by the game's catalog id as given.
#include <string>

#include "base/records/emulator.hpp"
#include "base/records/session.hpp"
#include "state/app_state.hpp"

namespace launcher::commands {

// Everything the game page shows at once. Only a game that is not installed reaches the catalog API,
// and there a failed credential read or manifest fetch becomes the answer's issue, not an error.
Result<GameState> game_state(desktop::AppState& state, runtime::BlockingPool& pool, std::string id);

// The readiness of the game and its console's profile; not gated, so it answers during a shutdown too.
Result<ProfileStatus> game_prepare(desktop::AppState& state, runtime::BlockingPool& pool, std::string id);

// Removes the installed game (a game without one succeeds too) and emits "library-changed" while the
// gate is held; a failed uninstall emits nothing.
Result<void> game_uninstall(const desktop::Shell& shell, desktop::AppState& state, runtime::BlockingPool& pool,
                            std::string id);

}  // namespace launcher::commands
