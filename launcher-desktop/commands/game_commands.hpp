#pragma once
// The game commands of the game page.
#include <string>

#include "lib/app_state.hpp"

namespace launcher::commands {

// Removes the installed game (a game without one succeeds too) and emits "library-changed" while the
// gate is held; a failed uninstall emits nothing.
Result<void> game_uninstall(const desktop::Shell& shell, desktop::AppState& state, runtime::BlockingPool& pool,
                            std::string id);

}  // namespace launcher::commands
