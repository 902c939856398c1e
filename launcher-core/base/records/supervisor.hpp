#pragma once
// The lines between the launcher and the session supervisor: one compact JSON record per line, in each
// direction. Only this system reads these forms, so both ends share these declarations.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/records/session.hpp"

namespace launcher {

// The process the supervisor starts and owns. Arguments and environment values are OS strings, so text
// that is not valid Unicode reaches the emulator unchanged.
struct LaunchCommand {
  std::string profile_id;
  std::filesystem::path program;
  std::vector<OsString> args;  // without the program itself
  std::filesystem::path working_directory;
  std::map<std::string, OsString> environment;  // set on top of the inherited environment

  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// The launcher's first line.
struct SupervisorLeaseRequest {
  std::filesystem::path database;
  std::optional<std::string> game_id;  // none for a configuration session
  std::string profile_id;

  friend bool operator==(const SupervisorLeaseRequest&, const SupervisorLeaseRequest&) = default;
};

// The launcher's second line, after Ready.
struct SupervisorRequest {
  LaunchCommand command;
  Session session;
  std::filesystem::path database;

  friend bool operator==(const SupervisorRequest&, const SupervisorRequest&) = default;
};

// The supervisor's lines: Ready, Spawned, Finished or Error.
struct SupervisorReady {
  friend bool operator==(const SupervisorReady&, const SupervisorReady&) = default;
};
struct SupervisorSpawned {
  std::uint32_t pid = 0;
  friend bool operator==(const SupervisorSpawned&, const SupervisorSpawned&) = default;
};
struct SupervisorFinished {
  Session session;
  friend bool operator==(const SupervisorFinished&, const SupervisorFinished&) = default;
};
struct SupervisorError {
  LauncherError error;
  friend bool operator==(const SupervisorError&, const SupervisorError&) = default;
};

using SupervisorEvent = std::variant<SupervisorReady, SupervisorSpawned, SupervisorFinished, SupervisorError>;

// All open: an end one build newer may add members, and the other end skips them.
inline auto describe(json::Tag<LaunchCommand>) {
  return json::record<LaunchCommand>(json::open, json::field("profile_id", &LaunchCommand::profile_id),
                                     json::field("program", &LaunchCommand::program),
                                     json::field("args", &LaunchCommand::args),
                                     json::field("working_directory", &LaunchCommand::working_directory),
                                     json::field("environment", &LaunchCommand::environment));
}
inline auto describe(json::Tag<SupervisorLeaseRequest>) {
  return json::record<SupervisorLeaseRequest>(json::open, json::field("database", &SupervisorLeaseRequest::database),
                                              json::field("game_id", &SupervisorLeaseRequest::game_id),
                                              json::field("profile_id", &SupervisorLeaseRequest::profile_id));
}
inline auto describe(json::Tag<SupervisorRequest>) {
  return json::record<SupervisorRequest>(json::open, json::field("command", &SupervisorRequest::command),
                                         json::field("session", &SupervisorRequest::session),
                                         json::field("database", &SupervisorRequest::database));
}
inline auto describe(json::Tag<SupervisorSpawned>) {
  return json::record<SupervisorSpawned>(json::open, json::field("pid", &SupervisorSpawned::pid));
}
inline auto describe(json::Tag<SupervisorFinished>) {
  return json::record<SupervisorFinished>(json::open, json::field("session", &SupervisorFinished::session));
}
inline auto describe(json::Tag<SupervisorError>) {
  return json::record<SupervisorError>(json::open, json::field("error", &SupervisorError::error));
}
inline auto describe(json::Tag<SupervisorEvent>) {
  return json::externally_tagged<SupervisorEvent>(
      json::alternative<SupervisorReady>("Ready"), json::alternative<SupervisorSpawned>("Spawned"),
      json::alternative<SupervisorFinished>("Finished"), json::alternative<SupervisorError>("Error"));
}

// Either end reports a line it cannot read as a broken conversation with the supervisor.
template <class T>
Result<T> read_supervisor_line(std::string_view line) {
  Result<T> value = json::read<T>(line);
  if (!value) return fail(codes::SESSION_SUPERVISOR, "A comunicação com o supervisor da sessão foi interrompida.");
  return value;
}

}  // namespace launcher
