/*
 * Checks the JSON form of sessions, session events and game states: exact text on writing, and
 * which texts are accepted or refused on reading. Two fixtures, one built from the other, feed the
 * writing tests, while a shared JSON prefix feeds the reading ones. Writing is strict about order
 * and spells out absent values as null; reading is looser, so a text that was read need not be
 * written back unchanged. The last test writes goldens from the same records for the page's own
 * check.
 */
#include "base/records/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

// Left without its closing brace on purpose: each use appends either "}" or further members and
// then the brace. It holds just the five members a session cannot be read without.
constexpr std::string_view kMinimal =
    R"({"id":"s1","purpose":"game","profileId":"nes","startedAt":"2026-12-17T11:04:59+00:00","status":"running")";

// Leaves the game, end time, exit code, exit signal and error unset, so that writing it shows
// their null form. The log path is the one optional member with a value.
Session configuration_session() {
  Session s;
  s.id = "0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60";
  s.purpose = "configuration";
  s.profile_id = "ps2";
  s.started_at = "2026-12-17T11:04:59.250+00:00";
  s.status = "running";
  s.log_path = "/data/logs/sessions/0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60";
  return s;
}

// Starts from the configuration session, so the id, profile, start time and log path are equal in
// both expected texts. The exit signal stays unset; a test that needs one adds it to its own copy.
Session ended_game_session() {
  Session s = configuration_session();
  s.game_id = "mario";
  s.purpose = "game";
  s.ended_at = "2026-12-17T12:00:00+00:00";
  // As an unsigned number this is 3221225477, too large for the signed field. The cast keeps the
  // bits, which gives 3221225477 - 4294967296 = -1073741819, the number expected in the written
  // JSON.
  s.exit_code = static_cast<std::int32_t>(0xC0000005u);  // an access violation: the highest bit set
  s.status = "failed";
  s.error = LauncherError{"SESSION_EXIT_CRASH", "O emulador foi encerrado de forma inesperada."};
  return s;
}

// Compares whole strings, so a reordered, renamed or dropped member fails here even if reading
// would still accept it. The first session covers null for the unset members, the second covers
// their values.
TEST(SessionRecord, WritesEveryMemberInOrderWithNullForNone) {
  EXPECT_EQ(json::write(configuration_session()).value(),
            R"({"id":"0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60","gameId":null,"purpose":"configuration",)"
            R"("profileId":"ps2","startedAt":"2026-12-17T11:04:59.250+00:00","endedAt":null,"exitCode":null,)"
            R"("exitSignal":null,"status":"running",)"
            R"("logPath":"/data/logs/sessions/0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60","error":null})");
  EXPECT_EQ(json::write(ended_game_session()).value(),
            R"({"id":"0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60","gameId":"mario","purpose":"game",)"
            R"("profileId":"ps2","startedAt":"2026-12-17T11:04:59.250+00:00",)"
            R"("endedAt":"2026-12-17T12:00:00+00:00","exitCode":-1073741819,"exitSignal":null,"status":"failed",)"
            R"("logPath":"/data/logs/sessions/0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60",)"
            R"("error":{"code":"SESSION_EXIT_CRASH","message":"O emulador foi encerrado de forma inesperada."}})");
}

TEST(SessionRecord, RoundTrips) {
  for (const Session& s : {configuration_session(), ended_game_session()}) {
    EXPECT_EQ(json::read<Session>(json::write(s).value()).value(), s);
  }
}

// Purpose and status are not checked against a list, and empty strings pass, but a missing status
// is refused. A repeated member is refused even when both values are null. The exit code must fit
// 32 signed bits: -2147483648 is read, 2147483648 is not, and 9.0 is no integer for the signal. A
// session may also be an array in member order, which needs exactly eleven items, nulls included:
// ten or twelve are refused.
TEST(SessionRecord, ReadingCases) {
  const std::string minimal(kMinimal);
  record_cases::expect_reads<Session>({
      {minimal + "}", true},
      {minimal + R"(,"extra":{"a":[1,2,{"b":null}]}})", true},
      {R"({"id":"","purpose":"party","profileId":"","startedAt":"x","status":""})", true},
      {R"({"id":"s1","purpose":"game","profileId":"nes","startedAt":"t"})", false},
      {minimal + R"(,"logPath":7})", false},
      {minimal + R"(,"logPath":{"Windows":[65]}})", false},
      {minimal + R"(,"logPath":"relative/../x"})", true},
      {minimal + R"(,"exitCode":1,"exitCode":1})", false},
      {minimal + R"(,"exitCode":null,"exitCode":null})", false},
      {minimal + R"(,"exitCode":2147483648})", false},
      {minimal + R"(,"exitCode":-2147483648})", true},
      {minimal + R"(,"exitSignal":9.0})", false},
      {minimal + R"(,"gameId":1})", false},
      {minimal + R"(,"error":"boom"})", false},
      {R"(["s1",null,"game","nes","t",null,null,null,"running",null,null])", true},
      {R"(["s1",null,"game","nes","t",null,null,null,"running",null])", false},
      {R"(["s1",null,"game","nes","t",null,null,null,"running",null,null,null])", false},
      {R"("s1")", false},
  });
}

// A member that is absent and one that is null read the same, and the object and array forms give
// equal sessions. Writing then produces the full set of members, so the unknown "extra" does not
// survive a read and a write.
TEST(SessionRecord, MissingOptionalsReadAsNoneAndExtrasAreLost) {
  const Session s = json::read<Session>(std::string(kMinimal) + R"(,"extra":true})").value();
  // Tests presence, not value: an exit code of 0 that was read would count as present and fail
  // this line.
  EXPECT_FALSE(s.game_id || s.ended_at || s.exit_code || s.exit_signal || s.log_path || s.error);
  EXPECT_EQ(json::write(s).value(),
            R"({"id":"s1","gameId":null,"purpose":"game","profileId":"nes","startedAt":"2026-12-17T11:04:59+00:00",)"
            R"("endedAt":null,"exitCode":null,"exitSignal":null,"status":"running","logPath":null,"error":null})");
  EXPECT_EQ(
      json::read<Session>(R"(["s1",null,"game","nes","2026-12-17T11:04:59+00:00",null,null,null,"running",null,null])")
          .value(),
      s);
}

// The variant decides both the "type" text and the name of the member after it: an ended event
// carries "session", a failed one is tagged "error" and carries "error".
TEST(SessionEventRecord, TypeFirstThenTheVariantsField) {
  const Session s = json::read<Session>(std::string(kMinimal) + "}").value();
  EXPECT_EQ(json::write(SessionEvent{SessionEnded{s}}).value(),
            R"({"type":"ended","session":{"id":"s1","gameId":null,"purpose":"game","profileId":"nes",)"
            R"("startedAt":"2026-12-17T11:04:59+00:00","endedAt":null,"exitCode":null,"exitSignal":null,)"
            R"("status":"running","logPath":null,"error":null}})");
  EXPECT_EQ(json::write(SessionEvent{SessionFailed{{"SESSION_WORKER", "Falhou."}}}).value(),
            R"({"type":"error","error":{"code":"SESSION_WORKER","message":"Falhou."}})");
}

TEST(SessionRecord, ALogPathThatIsNotUnicodeCannotBeWritten) {
  Session s = configuration_session();
  // The byte 0xFF occurs nowhere in valid UTF-8, so this path has no JSON text. The write has to
  // fail instead of replacing the byte, and the failure must also come through an event or a
  // history that holds the session.
  s.log_path = std::filesystem::path("/data/logs/\xff");
  EXPECT_FALSE(json::write(s).has_value());
  EXPECT_FALSE(json::write(SessionEvent{SessionEnded{s}}).has_value());
  EXPECT_FALSE(json::write(GameState::of_not_installed(std::nullopt, {s})).has_value());
}

// The install flag follows from the other values: not installed with an issue gives false, not
// installed without one gives true, and installed gives false.
TEST(GameStateRecord, InstalledOrNot) {
  const Session played = json::read<Session>(std::string(kMinimal) + "}").value();
  // Ends with the brace that closes the game state, so the expected texts below stop just before
  // the history.
  const std::string history = R"(,"history":[)" + json::write(played).value() + "]}";
  EXPECT_EQ(json::write(GameState::of_not_installed(LauncherError{"MANIFEST_TIMEOUT", "Demorou."}, {played})).value(),
            R"({"installed":false,"canInstall":false,"preparation":null,)"
            R"("issue":{"code":"MANIFEST_TIMEOUT","message":"Demorou."})" +
                history);
  EXPECT_EQ(json::write(GameState::of_not_installed(std::nullopt, {})).value(),
            R"({"installed":false,"canInstall":true,"preparation":null,"issue":null,"history":[]})");
  EXPECT_EQ(json::write(GameState::of_installed({"nes", true, {}}, {played})).value(),
            R"({"installed":true,"canInstall":false,"preparation":{"profileId":"nes","ready":true,"issues":[]},)"
            R"("issue":null)" +
                history);
}

// Every optional member set, so that the page's check sees each member's type.
TEST(SessionRecord, WritesThePageGoldens) {
  // Adds the one member the ended session lacks. An exit code and a signal stand side by side here
  // only to give both a value.
  Session signalled = ended_game_session();
  signalled.exit_signal = 11;
  record_cases::write_golden("session", std::vector{signalled});
  record_cases::write_golden("session-event", std::vector<SessionEvent>{SessionEnded{signalled},
                                                                        SessionFailed{{"SESSION_WORKER", "Falhou."}}});
  // Both shapes are needed: the installed state has a preparation but a null issue, the other an
  // issue but a null preparation.
  record_cases::write_golden(
      "game-state",
      std::vector{GameState::of_installed({"ps2", false, {{"EMULATOR_MISSING", "Falta."}}}, {signalled}),
                  GameState::of_not_installed(LauncherError{"MANIFEST_TIMEOUT", "Demorou."}, {signalled})});
}

}  // namespace
}  // namespace launcher
