/*
 * Keeps play sessions in the play_sessions table and decides how a finished one is classed. A row
 * is inserted without an end time; classify_exit sets the status and error on the Session, and
 * record_session_end writes them to the row with the same id. Rows that still lack an end time are
 * the ones recover_interrupted_sessions closes, so running it during a live session would mark
 * that one too. Each database function opens a connection of its own through with_connection.
 */
#include "sessions/session.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/json.hpp"
#include "catalog/store.hpp"
#include "sessions/session_internal.hpp"

namespace launcher::session {
namespace {

constexpr char insert_sql[] =
    "INSERT INTO play_sessions(id,game_id,profile_id,started_at,status,log_path,purpose) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7)";
constexpr char end_sql[] =
    "UPDATE play_sessions SET ended_at=?2,exit_code=?3,exit_signal=?4,status=?5,error_json=?6 WHERE id=?1";
constexpr char recovery_sql[] = "UPDATE play_sessions SET ended_at=?1,status='interrupted' WHERE ended_at IS NULL";
// read_session_row reads these columns by position, so a change to their order or number must be
// made there too.
constexpr char history_sql[] =
    "SELECT id,game_id,profile_id,started_at,ended_at,exit_code,exit_signal,status,log_path,error_json,purpose "
    "FROM play_sessions WHERE game_id=?1 ORDER BY started_at DESC LIMIT 100";

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// Opening keeps its own error; every failure after that is the database error.
template <class F>
auto with_connection(const std::filesystem::path& database, F work)
    -> decltype(work(std::declval<sqlite::Connection&>())) {
  auto connection = store::open_store_connection(LibraryStore{database});
  if (!connection) return std::unexpected(connection.error());
  auto result = work(*connection);
  if (!result) return std::unexpected(LauncherError::from_sqlite_error());
  return result;
}

// SQLite integers have 64 bits, so the range is checked before narrowing: 2147483648 gives an
// error instead of wrapping to -2147483648. A null column is a success that holds nullopt, which
// keeps "no value" apart from a failed read.
Result<std::optional<std::int32_t>> int32_column(const sqlite::Statement& row, int column) {
  auto value = row.nullable_integer(column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  if (!std::in_range<std::int32_t>(**value)) return std::unexpected(LauncherError::from_sqlite_error());
  return static_cast<std::int32_t>(**value);
}

Result<std::string> text_column(const sqlite::Statement& row, int column) {
  auto value = row.text(column);
  if (!value) return std::unexpected(value.error());
  // Copied because SQLite may free a column's text at the next step, while the session outlives
  // the row.
  return std::string(*value);
}

}  // namespace

Result<void> insert_running_session(const std::filesystem::path& database, const Session& session) {
  return with_connection(database, [&](sqlite::Connection& connection) -> Result<void> {
    auto statement = connection.prepare(insert_sql);
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, session.id)
        .bind(2, session.game_id)
        .bind(3, session.profile_id)
        .bind(4, session.started_at)
        .bind(5, session.status)
        .bind(6, path_text(session.log_path))
        .bind(7, session.purpose)
        .run();
  });
}

Result<void> record_session_end(const std::filesystem::path& database, const Session& session) {
  std::optional<std::string> error_json;
  // The error becomes JSON before the database is opened, so a failure here leaves the row
  // untouched. Without an error the column is set to null.
  if (session.error) {
    auto written = json::write(*session.error);
    if (!written) return std::unexpected(LauncherError::from_json_error());
    error_json = std::move(*written);
  }
  return with_connection(database, [&](sqlite::Connection& connection) -> Result<void> {
    auto statement = connection.prepare(end_sql);
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, session.id)
        .bind(2, session.ended_at)
        .bind(3, session.exit_code)
        .bind(4, session.exit_signal)
        .bind(5, session.status)
        .bind(6, error_json)
        .run();
  });
}

Result<void> recover_interrupted_sessions(const std::filesystem::path& database, std::string_view now) {
  return with_connection(database, [&](sqlite::Connection& connection) -> Result<void> {
    auto statement = connection.prepare(recovery_sql);
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, now).run();
  });
}

Result<std::vector<Session>> game_session_history(const std::filesystem::path& database, std::string_view game_id) {
  return with_connection(database, [&](sqlite::Connection& connection) -> Result<std::vector<Session>> {
    auto statement = connection.prepare(history_sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, game_id);
    std::vector<Session> sessions;
    for (;;) {
      auto has_row = statement->step();
      // A failed step or an unreadable row gives up the sessions collected so far; a game with no
      // rows gets an empty list, not an error.
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) return sessions;
      auto session = read_session_row(*statement);
      if (!session) return std::unexpected(session.error());
      sessions.push_back(std::move(*session));
    }
  });
}

Result<Session> read_session_row(const sqlite::Statement& row) {
  Session session;
  auto id = text_column(row, 0);
  auto game_id = row.nullable_text(1);
  auto profile_id = text_column(row, 2);
  auto started_at = text_column(row, 3);
  auto ended_at = row.nullable_text(4);
  auto exit_code = int32_column(row, 5);
  auto exit_signal = int32_column(row, 6);
  auto status = text_column(row, 7);
  auto log_path = row.nullable_text(8);
  auto error_json = row.nullable_text(9);
  auto purpose = text_column(row, 10);
  // This tests whether the reads worked, not whether values are present: a null ended_at or
  // log_path passes as an empty optional.
  if (!id || !game_id || !profile_id || !started_at || !ended_at || !exit_code || !exit_signal || !status ||
      !log_path || !error_json || !purpose) {
    return std::unexpected(LauncherError::from_sqlite_error());
  }
  session.id = std::move(*id);
  session.game_id = std::move(*game_id);
  session.purpose = std::move(*purpose);
  session.profile_id = std::move(*profile_id);
  session.started_at = std::move(*started_at);
  session.ended_at = std::move(*ended_at);
  session.exit_code = *exit_code;
  session.exit_signal = *exit_signal;
  session.status = std::move(*status);
  if (*log_path) session.log_path = std::filesystem::path(**log_path);
  if (*error_json) {
    auto error = json::read<LauncherError>(**error_json);
    // Stored error text that does not parse fails the row, and through it the whole history call.
    if (!error) return std::unexpected(LauncherError::from_sqlite_error());
    session.error = std::move(*error);
  }
  return session;
}

// Reads session.exit_signal, so the caller must set it first. session.error is written just for a
// failure and otherwise keeps what it held.
void classify_exit(Session& session, std::optional<std::uint32_t> exit_code, bool stop_requested) {
  session.exit_code.reset();
  // Keeps the same 32 bits as a signed number, so 0xC0000005 is stored as -1073741819 and fits the
  // range int32_column accepts when the row is read back.
  if (exit_code) session.exit_code = static_cast<std::int32_t>(*exit_code);
  session.status = stop_requested ? "stopped" : "exited";
  // A requested stop outranks the checks below; otherwise an emulator ended by a signal on request
  // would be recorded as failed.
  if (stop_requested) return;
  // Both bounds are inclusive: 0xC0000005 is a crash, while 1 and 0xFFFFFFFF (-1 when signed) fall
  // outside and stay "exited" unless a signal is set.
  if (exit_code && *exit_code >= 0xC0000000u && *exit_code <= 0xFFFFFFFEu) {
    session.status = "failed";
    session.error = LauncherError{codes::SESSION_EXIT_CRASH,
                                  fmt::format("O emulador encerrou inesperadamente (código 0x{:08X}). Consulte os logs "
                                              "da sessão antes de tentar novamente.",
                                              *exit_code)};
  }
  // Checked last, so if a crash code and a signal are both present, the signal's error replaces
  // the other.
  if (session.exit_signal) {
    session.status = "failed";
    session.error = LauncherError{codes::SESSION_EXIT_SIGNAL,
                                  fmt::format("O emulador encerrou inesperadamente (sinal {}). Consulte os logs da "
                                              "sessão antes de tentar novamente.",
                                              *session.exit_signal)};
  }
}

LauncherError session_worker_error() {
  return LauncherError{codes::SESSION_WORKER, "Não foi possível acompanhar o processo do emulador."};
}

}  // namespace launcher::session
