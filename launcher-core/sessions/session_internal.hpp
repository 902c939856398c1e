#pragma once
// What the module's own files and tests share; not part of its interface.
#include "sessions/session.hpp"

namespace launcher::session {

// Inserts the row of a session that has just started: its `status` is "running" and its end is empty.
Result<void> insert_running_session(const std::filesystem::path& database, const Session& session);

// Overwrites every end column from the record, so writing the same end twice leaves the same row; an id
// without a row is no error.
Result<void> record_session_end(const std::filesystem::path& database, const Session& session);

// Closes every row an earlier run left open as "interrupted" at `now`, keeping its exit and error.
Result<void> recover_interrupted_sessions(const std::filesystem::path& database, std::string_view now);

// One row of the history's SELECT, each column checked for its type and range.
Result<Session> read_session_row(const sqlite::Statement& row);

// Completes the record from the emulator's end: `exit_code` is the 32-bit code taken as unsigned, none
// when a signal ended the process. The caller puts that signal into `exit_signal` beforehand.
void classify_exit(Session& session, std::optional<std::uint32_t> exit_code, bool stop_requested);

// The process behind a session can no longer be followed.
LauncherError session_worker_error();

}  // namespace launcher::session
