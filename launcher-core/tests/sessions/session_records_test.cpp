// The rows of "play_sessions" and the classification of an emulator's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sessions/session.hpp"
#include "sessions/session_internal.hpp"
#include "support/download_fixture.hpp"

namespace launcher {
namespace {

const std::string game_one = "00000000-0000-4000-8000-000000000001";

// Builds an open session with fixed values. The purpose is derived from the member because the
// parameter has already been moved from.
Session running(const std::string& id, std::optional<std::string> game, const std::string& started_at) {
  Session session;
  session.id = id;
  session.game_id = std::move(game);
  session.purpose = session.game_id ? "game" : "configuration";
  session.profile_id = "snes";
  session.started_at = started_at;
  session.status = "running";
  session.log_path = "/data/logs/sessions/" + id;
  return session;
}

// Pads the number to twelve digits, so uuid(7) ends in "000000000007". The ids therefore sort as
// text in the order of their numbers, which the recovery test's "ORDER BY id" relies on.
std::string uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", n);
  return id;
}

// One row of the table: what the emulator's end looked like, then what the session must contain.
// The code goes in unsigned and is stored signed, and an absent "error_code" means that the
// session must carry no error.
struct ExitCase {
  const char* name;
  std::optional<std::uint32_t> code;
  std::optional<std::int32_t> signal;
  bool stop;
  // An error the session already had before its end was classified.
  std::optional<LauncherError> earlier;
  std::optional<std::int32_t> stored_code;
  const char* status;
  std::optional<std::string> error_code;
  std::string message_part;
};

TEST(SessionClassify, ExitTable) {
  const LauncherError earlier{"SESSION_LOG_OPEN", "antes"};
  // A requested stop wins over everything, a signal wins over the exit code, and only then is the
  // code judged. 0xC0000005 and 0xFFFFFFFE count as crashes, while 0xBFFFFFFF just below and
  // 0xFFFFFFFF, which is -1, are ordinary exits. Codes keep their 32 bits: 0xC0000005 is
  // 3221225477, and less 4294967296 that gives the stored -1073741819.
  const ExitCase cases[] = {
      {"clean", 0u, {}, false, {}, 0, "exited", {}, ""},
      {"code 1", 1u, {}, false, {}, 1, "exited", {}, ""},
      {"access violation",
       0xC0000005u,
       {},
       false,
       {},
       -1073741819,
       "failed",
       "SESSION_EXIT_CRASH",
       "(código 0xC0000005). Consulte"},
      {"below the range", 0xBFFFFFFFu, {}, false, {}, -1073741825, "exited", {}, ""},
      {"minus one", 0xFFFFFFFFu, {}, false, {}, -1, "exited", {}, ""},
      {"top of the range", 0xFFFFFFFEu, {}, false, {}, -2, "failed", "SESSION_EXIT_CRASH", "0xFFFFFFFE"},
      {"stop with a crash code", 0xC0000005u, {}, true, {}, -1073741819, "stopped", {}, ""},
      {"signal with code 0", 0u, 11, false, {}, 0, "failed", "SESSION_EXIT_SIGNAL", "(sinal 11). Consulte"},
      {"signal over a crash", 0xC0000005u, 6, false, {}, -1073741819, "failed", "SESSION_EXIT_SIGNAL", "(sinal 6)"},
      {"earlier error kept", 0u, {}, false, earlier, 0, "exited", "SESSION_LOG_OPEN", "antes"},
      {"segfault without a stop", {}, 11, false, {}, {}, "failed", "SESSION_EXIT_SIGNAL", "(sinal 11)"},
      {"killed after a stop", {}, 9, true, {}, {}, "stopped", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = running(uuid(1), game_one, "2026-01-01T00:00:00+00:00");
    // Signal and earlier error are set on the session beforehand; only the code and the stop flag
    // are passed to classify_exit.
    session.exit_signal = c.signal;
    session.error = c.earlier;
    session::classify_exit(session, c.code, c.stop);
    EXPECT_EQ(session.exit_code, c.stored_code);
    EXPECT_EQ(session.exit_signal, c.signal);
    EXPECT_EQ(session.status, c.status);
    EXPECT_EQ(session.error ? std::optional(session.error->code) : std::nullopt, c.error_code);
    if (session.error) {
      // An empty "message_part" is found in any text, so such a case would leave the message
      // unchecked.
      EXPECT_NE(session.error->message.find(c.message_part), std::string::npos) << session.error->message;
    }
  }
}

class SessionRowsTest : public ::testing::Test {
 protected:
  std::filesystem::path database() const { return library.store().path; }
  download_fixture::Library library;
};

TEST_F(SessionRowsTest, EndWrittenTwiceGivesTheSameRowAndAnUnknownIdSucceeds) {
  Session session = running(uuid(1), game_one, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(session::insert_running_session(database(), session));
  EXPECT_EQ(library.sql("SELECT status,ended_at,error_json,purpose FROM play_sessions"),
            (download_fixture::Rows{"running|NULL|NULL|game"}));

  // The fraction of a second must survive as written, since the session read back at the end of
  // the test is compared field by field.
  session.ended_at = "2026-01-01T00:10:00.5+00:00";
  session.exit_code = -1073741819;
  session.exit_signal = 6;
  session.status = "failed";
  session.error = LauncherError{"SESSION_EXIT_SIGNAL", "sinal"};
  ASSERT_TRUE(session::record_session_end(database(), session));
  // Whole rows are compared, so a second write that changed any column would show.
  const auto first = library.sql("SELECT * FROM play_sessions");
  ASSERT_TRUE(session::record_session_end(database(), session));
  EXPECT_EQ(library.sql("SELECT * FROM play_sessions"), first);
  EXPECT_EQ(library.sql("SELECT exit_code,exit_signal,error_json FROM play_sessions"),
            (download_fixture::Rows{R"(-1073741819|6|{"code":"SESSION_EXIT_SIGNAL","message":"sinal"})"}));

  // Recording the end of an id without a row succeeds and inserts nothing; the table must be the
  // same as before.
  Session unknown = session;
  unknown.id = uuid(99);
  EXPECT_TRUE(session::record_session_end(database(), unknown));
  EXPECT_EQ(library.sql("SELECT * FROM play_sessions"), first);

  auto history = session::game_session_history(database(), game_one);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front(), session);
}

TEST_F(SessionRowsTest, HistoryListsTheHundredNewestGameSessionsOnly) {
  for (int i = 0; i < 150; ++i) {
    char started[40];
    // Each session starts one minute after the one before, for example i = 149 at 02:29, so the
    // order of start times is unambiguous.
    std::snprintf(started, sizeof started, "2026-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
    Session session = running(uuid(i), game_one, started);
    session.ended_at = started;
    session.status = "exited";
    ASSERT_TRUE(session::insert_running_session(database(), session));
    // The end is recorded before the next insert, because a game may have only one open row at a
    // time.
    ASSERT_TRUE(session::record_session_end(database(), session));
  }
  // This is the newest row of all but belongs to no game, so it would come first if the history
  // did not filter by game.
  ASSERT_TRUE(
      session::insert_running_session(database(), running(uuid(500), std::nullopt, "2027-01-01T00:00:00+00:00")));
  auto history = session::game_session_history(database(), game_one);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 100u);
  // Of the ids 0 to 149 the newest hundred are 149 down to 50; the fifty oldest are left out.
  EXPECT_EQ(history->front().id, uuid(149));
  EXPECT_EQ(history->back().id, uuid(50));
  EXPECT_TRUE(session::game_session_history(database(), "00000000-0000-4000-8000-000000000002")->empty());
}

TEST_F(SessionRowsTest, OneUnreadableRowFailsTheWholeHistory) {
  ASSERT_TRUE(session::insert_running_session(database(), running(uuid(1), game_one, "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(session::insert_running_session(database(), running(uuid(2), std::nullopt, "2026-01-01T00:00:01+00:00")));
  // The values fail in different ways: JSON of the wrong shape, text that is not JSON, integers
  // one past either end of the signed 32-bit range, text in a number column, and a blob in a text
  // column.
  for (const char* broken : {"error_json='{\"code\":1}'", "error_json='not json'", "exit_code=2147483648",
                             "exit_signal=-2147483649", "exit_code='seven'", "status=x'41'"}) {
    SCOPED_TRACE(broken);
    // Resets both rows first, so that each case has a single broken column.
    library.sql("UPDATE play_sessions SET error_json=NULL,exit_code=NULL,exit_signal=NULL,status='exited'");
    store_fixture::sql(database(),
                       std::string("PRAGMA ignore_check_constraints=1;UPDATE play_sessions SET ") + broken +
                           " WHERE game_id IS NOT NULL",
                       true);
    auto history = session::game_session_history(database(), game_one);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().code, "DATABASE_ERROR");
  }
}

TEST_F(SessionRowsTest, RecoveryClosesOpenRowsAndTheIndexAllowsOneOpenRowPerGame) {
  Session open_game = running(uuid(1), game_one, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(session::insert_running_session(database(), open_game));
  // The first session of this game is still open, so the insert is refused and uuid(2) never gets
  // a row.
  const auto second =
      session::insert_running_session(database(), running(uuid(2), game_one, "2026-01-01T00:00:01+00:00"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "DATABASE_ERROR");
  // Rows without a game are not limited: this one and the next are open together.
  ASSERT_TRUE(session::insert_running_session(database(), running(uuid(3), std::nullopt, "2026-01-01T00:00:02+00:00")));
  ASSERT_TRUE(session::insert_running_session(database(), running(uuid(4), std::nullopt, "2026-01-01T00:00:03+00:00")));
  // Gives an open row an exit code and an error, to show that recovery fills in the end time and
  // status but keeps what is already there.
  library.sql("UPDATE play_sessions SET exit_code=3,error_json='{\"code\":\"A\",\"message\":\"b\"}' WHERE id='" +
              uuid(3) + "'");
  Session ended = running(uuid(5), "00000000-0000-4000-8000-000000000002", "2026-01-01T00:00:04+00:00");
  ASSERT_TRUE(session::insert_running_session(database(), ended));
  ended.ended_at = "2026-01-01T00:05:00+00:00";
  ended.status = "exited";
  ASSERT_TRUE(session::record_session_end(database(), ended));

  ASSERT_TRUE(session::recover_interrupted_sessions(database(), "2026-02-02T00:00:00+00:00"));
  // The three open rows get the time passed in and "interrupted". The session that had already
  // ended keeps its own time and status.
  EXPECT_EQ(library.sql("SELECT id,ended_at,status,exit_code,error_json FROM play_sessions ORDER BY id"),
            (download_fixture::Rows{
                uuid(1) + "|2026-02-02T00:00:00+00:00|interrupted|NULL|NULL",
                uuid(3) + "|2026-02-02T00:00:00+00:00|interrupted|3|{\"code\":\"A\",\"message\":\"b\"}",
                uuid(4) + "|2026-02-02T00:00:00+00:00|interrupted|NULL|NULL",
                uuid(5) + "|2026-01-01T00:05:00+00:00|exited|NULL|NULL",
            }));
}

}  // namespace
}  // namespace launcher
