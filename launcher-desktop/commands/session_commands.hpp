#pragma once
// The session commands: a game played with its console's profile, a standalone emulator opened for its
// configuration, and the stop of a running session. Each passes the gate.
#include <string>

#include "base/records/session.hpp"
#include "state/app_state.hpp"

namespace launcher::commands {

// The profile is the console slug of the installation's manifest, else of the catalog game; both are
// read on the command's own thread. The new session is emitted as "session-changed" before the answer.
Result<Session> game_launch(const desktop::Shell& shell, desktop::AppState& state, std::string id);
// A configuration session of the profile, as given.
Result<Session> emulator_configure(const desktop::Shell& shell, desktop::AppState& state, std::string profile_id);
// Returns once the session's end is recorded.
Result<void> session_stop(desktop::AppState& state, std::string id);

}  // namespace launcher::commands
