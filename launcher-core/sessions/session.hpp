#pragma once
// The rows of "play_sessions" as the session code uses them, and the rule that turns an emulator's end
// into a session's status and error. Each operation opens its own connection and runs one statement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/session.hpp"
#include "catalog/sqlite.hpp"

namespace launcher::session {

// The game's 100 newest sessions, newest first; one unreadable row fails the whole call.
Result<std::vector<Session>> game_session_history(const std::filesystem::path& database, std::string_view game_id);

}  // namespace launcher::session
