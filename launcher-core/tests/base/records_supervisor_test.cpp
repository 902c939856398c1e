/*
 * Checks the one-line JSON messages between the launcher and the session supervisor, in both
 * directions. Launcher lines are plain objects with snake_case members, while events are tagged by
 * the name of their variant. The tests fix the exact written text, read it back, and then try
 * texts at the edge of what is accepted. The command and session fixtures are shared, and the
 * session also exists as JSON text that has to match it member by member.
 */
#include "base/records/supervisor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

// Takes UTF-16 units as they are, without checking that surrogates pair up, so tests can build
// strings that have no valid Unicode form.
OsString units(std::u16string text) { return OsString{std::move(text)}; }

LaunchCommand launch_command() {
  LaunchCommand c;
  c.profile_id = "psp";
  c.program = "/data/emulators/ppsspp/PPSSPP.exe";
  // The lone surrogate could not pass through a JSON text string unchanged. It is what makes the
  // form with a list of unit numbers necessary.
  c.args = {units(u"a\U0001F3AE"), units(std::u16string{u'x', char16_t{0xD800}})};  // a pair, a lone surrogate
  c.working_directory = "/data/emulators/ppsspp";
  // Inserted in reverse order on purpose: the expected text has ALPHA before ZETA, so the output
  // order is by name and not by insertion. ALPHA also covers an empty value, written as an empty
  // list.
  c.environment.emplace("ZETA", units(u"z"));
  c.environment.emplace("ALPHA", units(u""));
  return c;
}

// Has to stay equal to kSessionJson below; a change to one without the other breaks the tests that
// compare whole lines.
Session running_session() {
  Session s;
  s.id = "0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60";
  s.game_id = "g1";
  s.purpose = "game";
  s.profile_id = "psp";
  s.started_at = "2026-12-17T11:04:59+00:00";
  s.status = "running";
  return s;
}

constexpr char kSessionJson[] =
    R"({"id":"0b7d7f52-3c55-4d7e-9f0a-2b1c9d8e7f60","gameId":"g1","purpose":"game","profileId":"psp",)"
    R"("startedAt":"2026-12-17T11:04:59+00:00","endedAt":null,"exitCode":null,"exitSignal":null,)"
    R"("status":"running","logPath":null,"error":null})";

// Arguments and environment values are written as numbers, one for each UTF-16 unit. For U+1F3AE,
// subtracting 0x10000 leaves 62382 = 60 * 1024 + 942, so the pair is 55296 + 60 = 55356 and 56320
// + 942 = 57262. The lone 0xD800 stays 55296. Paths are written as ordinary text, and a lease
// without a game still names game_id, as null.
TEST(SupervisorMessages, LauncherLinesAreWrittenInFieldOrder) {
  EXPECT_EQ(json::write(SupervisorLeaseRequest{"/data/library.sqlite", std::nullopt, "ps2"}).value(),
            R"({"database":"/data/library.sqlite","game_id":null,"profile_id":"ps2"})");
  EXPECT_EQ(json::write(SupervisorRequest{launch_command(), running_session(), "/data/library.sqlite"}).value(),
            R"({"command":{"profile_id":"psp","program":"/data/emulators/ppsspp/PPSSPP.exe",)"
            R"("args":[{"Windows":[97,55356,57262]},{"Windows":[120,55296]}],)"
            R"("working_directory":"/data/emulators/ppsspp",)"
            R"("environment":{"ALPHA":{"Windows":[]},"ZETA":{"Windows":[122]}}},)"
            R"("session":)" +
                std::string(kSessionJson) + R"(,"database":"/data/library.sqlite"})");
}

TEST(SupervisorMessages, EventsAreTaggedByVariantName) {
  // Runs in step with the list of texts below: entry i of one is the written form of entry i of
  // the other, so new cases go into both at the same place.
  const SupervisorEvent events[] = {SupervisorReady{}, SupervisorSpawned{4242}, SupervisorFinished{running_session()},
                                    SupervisorError{{"SESSION_LOG_OPEN", "Sem registro."}}};
  const std::string written[] = {
      R"("Ready")",
      R"({"Spawned":{"pid":4242}})",
      R"({"Finished":{"session":)" + std::string(kSessionJson) + "}}",
      R"({"Error":{"error":{"code":"SESSION_LOG_OPEN","message":"Sem registro."}}})",
  };
  for (std::size_t i = 0; i < std::size(events); ++i) {
    EXPECT_EQ(json::write(events[i]).value(), written[i]);
    // The line end is added here because the written message has none; the reader must accept it
    // after the value.
    EXPECT_EQ(json::read<SupervisorEvent>(written[i] + "\n").value(), events[i]) << written[i];
  }
}

// A line feed inside a text is escaped, so one message is always one line.
TEST(SupervisorMessages, LauncherLinesRoundTripOnOneLine) {
  SupervisorRequest request{launch_command(), running_session(), "/data/library.sqlite"};
  // This raw line feed would split the message in two if it were written as it is. Escaped as a
  // backslash and an n, it comes back unchanged when the line is read.
  request.session.error = LauncherError{"SESSION_LOG_OPEN", "linha 1\nlinha 2"};
  const std::string line = json::write(request).value();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(json::read<SupervisorRequest>(line + "\n").value(), request);
  const SupervisorLeaseRequest lease{"/data/library.sqlite", "g1", "psp"};
  EXPECT_EQ(json::read<SupervisorLeaseRequest>(json::write(lease).value()).value(), lease);
}

// The variant without data may be a bare string or an object holding null, but nothing else;
// variants with data need the object form. Names are case-sensitive, and exactly one variant may
// be present. The pid is an unsigned 32-bit integer: 4294967295 is read, while 4294967296, -1 and
// 1.5 are refused. Unknown members inside a variant are skipped, but a repeated pid is not.
TEST(SupervisorMessages, EventReadingCases) {
  record_cases::expect_reads<SupervisorEvent>({
      {R"({"Ready":null})", true},
      {R"({"Ready":true})", false},
      {R"({"Ready":{}})", false},
      {R"("Spawned")", false},
      {R"("Finished")", false},
      {R"("Error")", false},
      {R"("ready")", false},
      {R"("Started")", false},
      {R"({"Spawned":{"pid":4294967295}})", true},
      {R"({"Spawned":{"pid":4294967296}})", false},
      {R"({"Spawned":{"pid":-1}})", false},
      {R"({"Spawned":{"pid":1.5}})", false},
      {R"({"Spawned":{"pid":1,"extra":[{}]}})", true},
      {R"({"Spawned":{}})", false},
      {R"({"Spawned":{"pid":1,"pid":1}})", false},
      {R"({"Spawned":{"pid":1},"Ready":null})", false},
      {R"({"Error":{"error":{"code":"C","message":"m","detail":1}}})", true},
      {R"({"Finished":{"session":{"id":"s"}}})", false},
      {R"({})", false},
      {R"(null)", false},
  });
}

// Only game_id may be left out of a lease. A command needs its args and environment even when they
// are empty, and their strings must have the "Windows" form: a plain string or a "Unix" list is
// refused. Unknown members are skipped, so a later launcher may add some.
TEST(SupervisorMessages, LauncherLineReadingCases) {
  const std::string command =
      R"({"profile_id":"p","program":"/e","args":[],"working_directory":"/w","environment":{}})";
  record_cases::expect_reads<SupervisorLeaseRequest>({
      {R"({"database":"/d","profile_id":"p"})", true},
      {R"({"database":"/d","game_id":"g","profile_id":"p","later":{"x":1}})", true},
      {R"({"database":"/d","game_id":"g"})", false},
      {R"({"database":7,"profile_id":"p"})", false},
  });
  record_cases::expect_reads<LaunchCommand>({
      {command, true},
      {R"({"profile_id":"p","program":"/e","args":[],"working_directory":"/w","environment":{},"x":0})", true},
      {R"({"profile_id":"p","program":"/e","working_directory":"/w","environment":{}})", false},
      {R"({"profile_id":"p","program":"/e","args":[],"working_directory":"/w"})", false},
      {R"({"profile_id":"p","program":"/e","args":["plain"],"working_directory":"/w","environment":{}})", false},
      {R"({"profile_id":"p","program":"/e","args":[{"Unix":[97]}],"working_directory":"/w","environment":{}})", false},
      {R"({"profile_id":"p","program":"/e","args":[],"working_directory":"/w","environment":{"A":"plain"}})", false},
  });
  EXPECT_TRUE(json::read<SupervisorRequest>(R"({"command":)" + command + R"(,"session":)" + kSessionJson +
                                            R"(,"database":"/d","extra":null})"));
}

// The environment is a map, so a repeated name is not refused as a repeated record member is; the
// last one wins. Units 49 and 50 are the characters 1 and 2, hence the expected 2.
TEST(SupervisorMessages, ReadingKeepsTheLaterOfTwoEnvironmentValuesAndNoGameIsNone) {
  const LaunchCommand c =
      json::read<LaunchCommand>(R"({"profile_id":"p","program":"/e","args":[],"working_directory":"/w",)"
                                R"("environment":{"A":{"Windows":[49]},"A":{"Windows":[50]}}})")
          .value();
  EXPECT_EQ(c.environment.at("A"), units(u"2"));
  EXPECT_FALSE(json::read<SupervisorLeaseRequest>(R"({"database":"/d","profile_id":"p"})").value().game_id);
}

TEST(SupervisorMessages, AnUnreadableLineIsABrokenConversation) {
  EXPECT_EQ(read_supervisor_line<SupervisorEvent>("\"Ready\"\n").value(), SupervisorEvent{SupervisorReady{}});
  // The object alone would be a valid event, so it is the x after it that causes the refusal: the
  // whole line must be one message. The caller gets one fixed error and not the details of the
  // parse.
  const auto refused = read_supervisor_line<SupervisorEvent>("{\"Ready\":null}x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (LauncherError{"SESSION_SUPERVISOR", "A comunicação com o supervisor da sessão foi interrompida."}));
}

TEST(SupervisorMessages, APathThatIsNotUnicodeCannotBeWritten) {
  LaunchCommand c = launch_command();
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never continues. Unlike arguments, paths
  // have no numeric form to fall back on, so the whole request fails to be written.
  c.program = std::filesystem::path("/e/\xc3");
  EXPECT_FALSE(json::write(SupervisorRequest{c, running_session(), "/d"}));
  EXPECT_FALSE(json::write(SupervisorLeaseRequest{"/d/\xff", std::nullopt, "p"}));
}

}  // namespace
}  // namespace launcher
