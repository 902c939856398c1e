#pragma once
// A play session (a game, or an emulator opened for configuration), the "session-changed" payload that
// reports its end, and the game state answer that carries a game's history.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/records/emulator.hpp"

namespace launcher {

// `purpose` and `status` stay free text: the supervisor and an older or newer launcher may carry texts
// this build does not know, and a session must still travel between them.
struct Session {
  std::string id;                      // random UUID
  std::optional<std::string> game_id;  // none for a configuration session
  std::string purpose;                 // "game" or "configuration"
  std::string profile_id;
  std::string started_at;  // os::format_rfc3339: history is sorted by this text
  std::optional<std::string> ended_at;
  std::optional<std::int32_t> exit_code;  // the exit status's 32 bits, taken as signed
  std::optional<std::int32_t> exit_signal;
  std::string status;  // "running", "exited", "stopped", "failed" or "interrupted"
  std::optional<std::filesystem::path> log_path;
  std::optional<LauncherError> error;

  friend bool operator==(const Session&, const Session&) = default;
};

// Open: a newer supervisor may add members, and the two ends must still understand each other.
inline auto describe(json::Tag<Session>) {
  return json::record<Session>(
      json::open, json::field("id", &Session::id), json::field("gameId", &Session::game_id),
      json::field("purpose", &Session::purpose), json::field("profileId", &Session::profile_id),
      json::field("startedAt", &Session::started_at), json::field("endedAt", &Session::ended_at),
      json::field("exitCode", &Session::exit_code), json::field("exitSignal", &Session::exit_signal),
      json::field("status", &Session::status), json::field("logPath", &Session::log_path),
      json::field("error", &Session::error));
}

// A session has ended and its end is recorded.
struct SessionEnded {
  Session session;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};

// The session manager could not follow a session to its end or record it.
struct SessionFailed {
  LauncherError error;
  friend bool operator==(const SessionFailed&, const SessionFailed&) = default;
};

using SessionEvent = std::variant<SessionEnded, SessionFailed>;

inline auto describe(json::Tag<SessionEnded>) {
  return json::record<SessionEnded>(json::closed, json::field("session", &SessionEnded::session));
}
inline auto describe(json::Tag<SessionFailed>) {
  return json::record<SessionFailed>(json::closed, json::field("error", &SessionFailed::error));
}
inline auto describe(json::Tag<SessionEvent>) {
  return json::internally_tagged<SessionEvent>("type", json::alternative<SessionEnded>("ended"),
                                               json::alternative<SessionFailed>("error"));
}

// The answer of "game_state". Built by the two functions below, so that `canInstall` and `issue` always
// agree with `installed`.
struct GameState {
  bool installed = false;
  bool can_install = false;
  std::optional<ProfileStatus> preparation;  // installed games only
  std::optional<LauncherError> issue;        // games not installed only
  std::vector<Session> history;              // the game's sessions, latest first

  static GameState of_installed(ProfileStatus preparation, std::vector<Session> history);
  // `issue`: why the saved credential could not be read or the install manifest not fetched.
  static GameState of_not_installed(std::optional<LauncherError> issue, std::vector<Session> history);

  friend bool operator==(const GameState&, const GameState&) = default;
};

// Only written.
inline auto describe(json::Tag<GameState>) {
  return json::record<GameState>(json::closed, json::field("installed", &GameState::installed),
                                 json::field("canInstall", &GameState::can_install),
                                 json::field("preparation", &GameState::preparation),
                                 json::field("issue", &GameState::issue), json::field("history", &GameState::history));
}

}  // namespace launcher
