/*
 * Fixes the JSON contract of the catalog: the stored consoles, games and snapshots, the query that
 * selects a page, and the answers written back. Two base texts and the values they stand for feed
 * the tests, and small helpers edit one detail at a time to make the accepted and refused
 * variants. Reading checks shape, types and number ranges, while counts that disagree and
 * references that lead nowhere still pass. Answers are compared as exact text, so member order and
 * explicit nulls are part of the contract.
 */
#include "base/records/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

using record_cases::expect_reads;
using record_cases::expect_round_trip;

// Written without blanks and in the order the writer uses, because written output is compared with
// this text character by character. The edit helpers also search it for exact fragments, so a
// change here can break their patterns.
const std::string console_text =
    R"({"slug":"snes","name":"Super Nintendo","family":"nintendo","block":3,"emulator":"retroarch","expectedWithUrl":12})";
const std::string game_text =
    R"({"id":"g1","name":"Jogo","searchKey":"jogo","consoleSlug":"snes","reportedSizeBytes":null,"coverUrl":null,)"
    R"("hasSourceUrl":false,"sourceStatus":"missing","compatibility":"untested","active":true})";

ConsoleDefinition snes() { return {"snes", "Super Nintendo", Family::nintendo, 3, "retroarch", 12}; }

// Must stay equal to what `game_text` describes, since the tests compare the two in both
// directions.
CatalogGame game() {
  return {
      "g1", "Jogo", "jogo", "snes", std::nullopt, std::nullopt, false, SourceStatus::missing, Compatibility::untested,
      true};
}

// A snapshot body of one console and one game; `top` adds members to the snapshot itself.
std::string snapshot(const std::string& console, const std::string& game, const std::string& top = "") {
  // `top` is pasted straight after the game count, so a non-empty value has to bring its own
  // leading comma, as in `,"extra":1`.
  return R"({"schemaVersion":1,"revision":"r1","gameCount":1)" + top + R"(,"consoles":[)" + console + R"(],"games":[)" +
         game + "]}";
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A pattern that does not occur makes `find` return npos, and `replace` then throws
  // std::out_of_range. A stale pattern therefore fails the test instead of quietly checking the
  // unedited text.
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string console_with(const std::string& from, const std::string& to) {
  // The edit is made before the snapshot is assembled, so a pattern such as `"name"` that both
  // records contain can only hit the console.
  return snapshot(replaced(console_text, from, to), game_text);
}

std::string game_with(const std::string& from, const std::string& to) {
  return snapshot(console_text, replaced(game_text, from, to));
}

TEST(CatalogRecords, StoredTextsAreGoldenAndReadBack) {
  expect_round_trip(snes(), console_text);
  expect_round_trip(game(), game_text);
  // Sets both optional members and moves both enumerations off their base values, so that the
  // non-null path is covered as well. `max_count` has to equal the 9007199254740991 in the text,
  // which is 2^53 - 1.
  CatalogGame full = game();
  full.reported_size_bytes = max_count;
  full.cover_url = "https://c/x.png";
  full.source_status = SourceStatus::review;
  full.compatibility = Compatibility::unsupported;
  expect_round_trip(full, replaced(replaced(replaced(replaced(game_text, "\"reportedSizeBytes\":null",
                                                              "\"reportedSizeBytes\":9007199254740991"),
                                                     "\"coverUrl\":null", R"("coverUrl":"https://c/x.png")"),
                                            "missing", "review"),
                                   "untested", "unsupported"));
  // An absent optional reads like null and is written back as null.
  const std::string without =
      replaced(replaced(game_text, R"("reportedSizeBytes":null,)", ""), R"("coverUrl":null,)", "");
  EXPECT_EQ(json::write(json::read<CatalogGame>(without).value()).value(), game_text);
}

TEST(CatalogRecords, SnapshotReadsEveryFormItAccepts) {
  // Blanks, line breaks and tabs after the value are allowed; the edge cases below show that any
  // other tail, even a second complete snapshot, is not.
  const auto read = json::read<CatalogSnapshot>(snapshot(console_text, game_text) + " \r\n\t");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (CatalogSnapshot{1, "r1", 1, {snes()}, {game()}}));
  // The array forms, nested too, read the same.
  const std::string console_array = R"(["snes","Super Nintendo","nintendo",3,"retroarch",12])";
  const std::string game_array = R"(["g1","Jogo","jogo","snes",null,null,false,"missing","untested",true])";
  // Arrays carry no names, so each item is matched by its position in declaration order, and
  // optional members need an explicit null to hold their place.
  EXPECT_EQ(json::read<CatalogSnapshot>(R"([1,"r1",1,[)" + console_array + "],[" + game_array + "]]").value(), *read);
  // Objects are matched by name, so the reversed order here must give the same value.
  EXPECT_EQ(json::read<CatalogSnapshot>(R"({"games":[)" + game_text + R"(],"gameCount":1,"consoles":[)" + console_text +
                                        R"(],"revision":"r1","schemaVersion":1})")
                .value(),
            *read);
}

TEST(CatalogRecords, SnapshotEdgeCases) {
  const std::string ok = snapshot(console_text, game_text);
  // The first row proves the base snapshot readable, so a refused row built from it points to its
  // single edit. Names are compared exactly, including case, and an enumeration may also come as
  // an object with one member whose value is null. Numbers must fit their field: a block runs from
  // 0 to 255, and a schema version of 4294967296, which is 2^32, is one too large.
  expect_reads<CatalogSnapshot>({
      {ok, true},
      {snapshot(console_text, game_text, R"(,"extra":1)"), false},
      {console_with(R"("block":3)", R"("block":3,"extra":null)"), false},
      {game_with(R"("active":true)", R"("active":true,"x":0)"), false},
      {game_with("searchKey", "searchkey"), false},
      {console_with("\"nintendo\"", "\"Nintendo\""), false},
      {console_with("\"nintendo\"", R"({"nintendo":null})"), true},
      {console_with("\"nintendo\"", R"({"nintendo":true})"), false},
      {game_with("\"untested\"", "\"Verified\""), false},
      {game_with("\"missing\"", "\"\""), false},
      {console_with(R"("block":3)", R"("block":0)"), true},
      {console_with(R"("block":3)", R"("block":255)"), true},
      {console_with(R"("block":3)", R"("block":256)"), false},
      {console_with(R"("block":3)", R"("block":-1)"), false},
      {replaced(ok, R"("schemaVersion":1)", R"("schemaVersion":0)"), true},
      {replaced(ok, R"("schemaVersion":1)", R"("schemaVersion":4294967296)"), false},
      // Counts the front end cannot hold exactly are refused.
      {console_with(R"("expectedWithUrl":12)", R"("expectedWithUrl":9007199254740991)"), true},
      {console_with(R"("expectedWithUrl":12)", R"("expectedWithUrl":9007199254740992)"), false},
      {console_with(R"("expectedWithUrl":12)", R"("expectedWithUrl":18446744073709551615)"), false},
      {game_with(R"("reportedSizeBytes":null)", R"("reportedSizeBytes":9007199254740992)"), false},
      {replaced(ok, R"("gameCount":1)", R"("gameCount":9007199254740992)"), false},
      {game_with(R"("reportedSizeBytes":null)", R"("reportedSizeBytes":1.5)"), false},
      {game_with(R"("reportedSizeBytes":null)", R"("reportedSizeBytes":"1")"), false},
      {game_with(R"("name":"Jogo")", R"("name":null)"), false},
      {console_with(R"("emulator":"retroarch",)", ""), false},
      // Shape only: the validation judges counts and references.
      {R"({"schemaVersion":1,"revision":"","gameCount":5,"consoles":[],"games":[]})", true},
      {game_with(R"("consoleSlug":"snes")", R"("consoleSlug":"none")"), true},
      {R"({"schemaVersion":1,"revision":"r","gameCount":0,"consoles":[],"games":null})", false},
      {R"({"schemaVersion":1,"revision":"r","gameCount":0,"consoles":[],"games":{}})", false},
      {R"({"schemaVersion":1,"revision":"r","gameCount":0,"consoles":[]})", false},
      {R"({"schemaVersion":1,"revision":"r","gameCount":0,"consoles":[],"games":[],"games":[]})", false},
      {game_with(R"("id":"g1")", R"("id":"g1","id":"g1")"), false},
      {ok + "x", false},
      {ok + ok, false},
      {R"([1,"r1",1,[]])", false},
      {R"([1,"r1",1,[],[],null])", false},
  });
  expect_reads<ConsoleDefinition>({{console_text + " ", true}, {console_text + ",", false}});
  // The second row drops one of the two nulls and so has nine items instead of ten: an array
  // cannot skip an optional member as an object can. The third shows that the count limit holds in
  // arrays too.
  expect_reads<CatalogGame>({
      {R"(["g1","Jogo","jogo","snes",null,null,false,"missing","untested",true])", true},
      {R"(["g1","Jogo","jogo","snes",null,false,"missing","untested",true])", false},
      {R"(["g1","Jogo","jogo","snes",9007199254740992,null,false,"missing","untested",true])", false},
  });
}

TEST(CatalogQueryRecord, ReadsEveryFormItAccepts) {
  // Only the page and its size are required. The other eight members may be missing, and the array
  // form below needs eight nulls in front of them to mean the same.
  const auto minimal = json::read<CatalogQuery>(R"({"page":1,"pageSize":20})");
  ASSERT_TRUE(minimal.has_value());
  CatalogQuery page_only;
  page_only.page = 1;
  page_only.page_size = 20;
  EXPECT_EQ(*minimal, page_only);
  EXPECT_EQ(json::read<CatalogQuery>("[null,null,null,null,null,null,null,null,1,20]").value(), *minimal);
  // The members come in reverse order and one enumeration uses the object form. Page 0 and the
  // largest 32-bit size both pass, so whoever uses the query cannot count on the reader to keep
  // paging values sensible.
  const auto full = json::read<CatalogQuery>(
      R"({"pageSize":4294967295,"page":0,"sort":{"size-asc":null},"size":"huge","installation":"available",)"
      R"("installedOnly":false,"favoritesOnly":true,"consoleSlug":"psx","family":"playstation","query":"zelda"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (CatalogQuery{"zelda", Family::playstation, "psx", true, false, InstallationFilter::available,
                                 SizeFilter::huge, SortOrder::sizeAsc, 0, 4294967295}));
}

TEST(CatalogQueryRecord, EdgeCases) {
  // Supplies both required members, so the result of a row depends on the added member alone.
  const auto with = [](const std::string& member) { return R"({"page":1,"pageSize":20,)" + member + "}"; };
  // Null stands for an absent filter but is refused for the page number. Nothing is converted
  // between types: 1 and "true" are not booleans, and "1" is not a number. An enumeration in
  // object form needs exactly one member, so both `{}` and two names fail.
  expect_reads<CatalogQuery>({
      {R"({"pageSize":20})", false},
      {R"({"page":1})", false},
      {with(R"("extra":null)"), false},
      {R"({"page":1,"pagesize":20})", false},
      {R"({"page":4294967296,"pageSize":20})", false},
      {R"({"page":-1,"pageSize":20})", false},
      {R"({"page":1.5,"pageSize":20})", false},
      {R"({"page":"1","pageSize":20})", false},
      {R"({"page":null,"pageSize":20})", false},
      {with(R"("favoritesOnly":null)"), true},
      {with(R"("favoritesOnly":1)"), false},
      {with(R"("favoritesOnly":"true")"), false},
      {with(R"("query":5)"), false},
      {with(R"("sort":"name-asc")"), true},
      {with(R"("sort":{"name-asc":null})"), true},
      {with(R"("sort":{"name-asc":true})"), false},
      {with(R"("sort":{})"), false},
      {with(R"("sort":{"name-asc":null,"size-asc":null})"), false},
      {with(R"("sort":"NAME-ASC")"), false},
      {with(R"("sort":"nameasc")"), false},
      {with(R"("sort":["name-asc"])"), false},
      {with(R"("sort":"recently-installed")"), true},
      {with(R"("size":"small")"), true},
      {with(R"("size":"tiny")"), false},
      {with(R"("installation":"available")"), true},
      {with(R"("family":"playstation")"), true},
      {with(R"("family":"Playstation")"), false},
      {"[null,null,null,null,null,null,null,null,1]", false},
      {"[null,null,null,null,null,null,null,null,1,20,null]", false},
      {"null", false},
      {R"("query")", false},
      {"1", false},
  });
}

TEST(CatalogAnswers, WrittenFlatInDeclarationOrder) {
  CatalogEntry entry{game(), true, false, std::nullopt};
  const std::string entry_tail = R"(,"favorite":true,"installed":false,"lastPlayedAt":null})";
  // Cutting the closing brace off the game text and adding the tail spells out what flat means:
  // the game's members stand directly in the entry, with no nested object, and the entry's own
  // members follow them.
  EXPECT_EQ(json::write(entry).value(), game_text.substr(0, game_text.size() - 1) + entry_tail);
  entry.last_played_at = "2026-12-17T11:04:59.250+00:00";
  EXPECT_EQ(json::write(entry).value(), game_text.substr(0, game_text.size() - 1) +
                                            R"(,"favorite":true,"installed":false,)"
                                            R"("lastPlayedAt":"2026-12-17T11:04:59.250+00:00"})");

  // An empty list must be written as `[]`, not as null.
  EXPECT_EQ(json::write(std::vector<ConsoleSummary>{}).value(), "[]");
  EXPECT_EQ(json::write(std::vector<ConsoleSummary>{{snes(), 40, 12}}).value(),
            "[" + console_text.substr(0, console_text.size() - 1) + R"(,"total":40,"withSourceUrl":12}])");

  // A default state keeps its unset members as explicit nulls, so the set of names is the same
  // before and after a first sync.
  EXPECT_EQ(json::write(CatalogState{}).value(), R"({"revision":null,"syncedAt":null,"total":0,"withSourceUrl":0})");
  EXPECT_EQ(json::write(SyncResult{true, {"r2", "2026-01-02T00:00:00+00:00", 3, 1}}).value(),
            R"({"changed":true,"state":{"revision":"r2","syncedAt":"2026-01-02T00:00:00+00:00","total":3,)"
            R"("withSourceUrl":1}})");

  // The byte total comes first in both the struct and the text, so the leading empty braces are a
  // total of zero and the next pair is the empty item list.
  EXPECT_EQ(json::write(CatalogPage{{}, {}, 0, 1, 20}).value(),
            R"({"totalBytes":0,"items":[],"total":0,"page":1,"pageSize":20})");
  // `entry` still holds the play time set above, and writing it alone must give the same text as
  // writing it inside a page.
  EXPECT_EQ(json::write(CatalogPage{ByteTotal{7}, {entry}, 1, 2, 1}).value(),
            R"({"totalBytes":7,"items":[)" + json::write(entry).value() + R"(],"total":1,"page":2,"pageSize":1})");
}

TEST(CatalogAnswers, PageTotalBytesCannotOverflow) {
  // The sum stops at `max_count` instead of passing it. Reaching the limit exactly is allowed, and
  // one more changes nothing. Adding UINT64_MAX is the hard case: plain 64-bit arithmetic would
  // wrap round to `max_count - 1`, which looks like a valid total. The constructor applies the
  // same limit to its starting value.
  ByteTotal total;
  total.add(max_count - 1);
  total.add(1);
  EXPECT_EQ(total.value(), max_count);
  total.add(1);
  EXPECT_EQ(total.value(), max_count);
  total.add(UINT64_MAX);
  EXPECT_EQ(total.value(), max_count);
  EXPECT_EQ(ByteTotal{UINT64_MAX}.value(), max_count);
}

// Every optional member set, so that the page's check sees each member's type.
TEST(CatalogAnswers, WritesThePageGoldens) {
  const std::string played = "2026-12-17T11:00:00+00:00";
  const CatalogGame sized{"g1",
                          "Jogo",
                          "jogo",
                          "snes",
                          1024,
                          "https://example.org/capa.png",
                          true,
                          SourceStatus::review,
                          Compatibility::verified,
                          true};
  // One state serves both the plain golden and the one nested in the sync result, so the two
  // describe the same data.
  const CatalogState state{"r2", played, 3, 1};
  record_cases::write_golden("catalog-state", std::vector{state});
  record_cases::write_golden("sync-result", std::vector{SyncResult{true, state}});
  record_cases::write_golden("console-summary", std::vector{ConsoleSummary{snes(), 40, 12}});
  record_cases::write_golden(
      "catalog-page", std::vector{CatalogPage{ByteTotal{1024}, {CatalogEntry{sized, true, true, played}}, 1, 1, 48}});
  record_cases::write_golden("catalog-query", std::vector{CatalogQuery{"zelda", Family::playstation, "psx", true, false,
                                                                       InstallationFilter::available, SizeFilter::huge,
                                                                       SortOrder::sizeAsc, 1, 48}});
  // Enumerations are passed as a type only, with no sample values, unlike the records above.
  record_cases::write_enumeration_golden<Family>("family");
  record_cases::write_enumeration_golden<SourceStatus>("source-status");
  record_cases::write_enumeration_golden<Compatibility>("compatibility");
  record_cases::write_enumeration_golden<SortOrder>("sort-order");
  record_cases::write_enumeration_golden<SizeFilter>("size-filter");
  record_cases::write_enumeration_golden<InstallationFilter>("installation-filter");
}

}  // namespace
}  // namespace launcher
