/*
 * Checks the catalog queries against temporary SQLite libraries: filters, sort orders, paging,
 * totals, search patterns, favourites and the errors for bad input or damaged rows. The tests of
 * the fixture class share one library, filled once through the store and then through direct SQL,
 * so they read it and do not write. Tests that change or damage rows open a library of their own.
 * Expected names are written in result order, so one comparison covers both which games match and
 * how they are sorted.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/store.hpp"
#include "catalog/store_internal.hpp"
#include "support/store_fixture.hpp"

namespace launcher {
namespace {

using store_fixture::game;
using store_fixture::sql;
using store_fixture::TempLibrary;
using Names = std::vector<std::string>;

// A game exactly on 100 MiB or 8 GiB belongs to the upper band: 104857599 bytes is small and
// 104857600 is medium; 8589934591 is large and 8589934592 is huge.
constexpr std::uint64_t mib_100 = 104857600;
constexpr std::uint64_t gib_1 = 1073741824;
constexpr std::uint64_t gib_8 = 8589934592;

// One library for every query: games of five consoles, sizes on the band edges, names with the LIKE
// characters, inactive games that are installed, favourite or neither, installations and sessions.
class StoreQuery : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The order matters: the snapshot puts the games
  // in the catalog, and the favourites, installations and sessions that follow refer to them by
  // id.
  static void SetUpTestSuite() {
    library_ = new TempLibrary;
    store_ = library_->opened();
    auto snapshot = store_fixture::snapshot({
        game(1, "Pokémon Ruby", "gba", 50 * 1024 * 1024),
        game(2, "POKEMON Sapphire", "gba", mib_100),
        game(3, "100% Orange Juice", "nes", mib_100 - 1),
        game(4, "Snake_Case", "nes", gib_1),
        game(5, "Hello!World", "snes"),
        game(6, "Big Game", "ps2", gib_8),
        game(7, "Large Game", "wii", gib_8 - 1),
        game(8, "Zelda", "snes", 1000),
        game(9, "Old Installed", "snes", 10, false),
        game(10, "Old Favourite", "snes", 20, false),
        game(11, "Old Plain", "snes", 30, false),
        game(12, "Snake Case", "nes", gib_1),
    });
    // The console order sorts by display name, ignoring ASCII case: "super nintendo" before "Wii".
    for (auto& console : snapshot.consoles) {
      // A comparison by bytes would put "Wii" before this name, because capital W (0x57) is below
      // small s (0x73), so the lower-case name tells the two orders apart.
      if (console.slug == "snes") console.name = "super nintendo";
      if (console.slug == "nes") console.name = "Nintendo";
      if (console.slug == "gba") console.name = "Game Boy Advance";
      if (console.slug == "ps2") console.name = "PlayStation 2";
      if (console.slug == "wii") console.name = "Wii";
    }
    ASSERT_TRUE(store::apply_catalog_snapshot(store_, snapshot, "2026-03-01T12:00:00Z"));
    // Game 8 is active and game 10 is not, so the favourites filter has to return one game that
    // the plain list leaves out.
    for (int n : {8, 10}) ASSERT_TRUE(store::set_favorite(store_, game(n, "").id, true));
    // Game 1 is set to false explicitly, and the favourites filter must still leave it out.
    ASSERT_TRUE(store::set_favorite(store_, game(1, "").id, false));
    // The game helper is called here just for the id, which follows from the number and not from
    // the name. The quotes make it an SQL text literal.
    const auto id = [](int n) { return "'" + game(n, "").id + "'"; };
    // The installation dates run 7, 5, 9 from newest to oldest, an order that neither the ids nor
    // the rows follow. Game 8 has two sessions, of which the later one counts. The session without
    // a game is the newest of the four and must not move any game in the recently played order.
    sql(library_->file(),
        "INSERT INTO installations VALUES (" + id(9) + ", 'r', '{}', 'p', '[]', '2026-01-01T00:00:00+00:00'), (" +
            id(7) + ", 'r', '{}', 'p', '[]', '2026-01-03T00:00:00+00:00'), (" + id(5) +
            ", 'r', '{}', 'p', '[]', '2026-01-02T00:00:00+00:00');"
            "INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at, purpose) VALUES "
            "('s1', " +
            id(8) +
            ", 'snes', '2026-02-01T00:00:00+00:00', 'x', 'game'), "
            "('s2', " +
            id(8) +
            ", 'snes', '2026-02-05T00:00:00+00:00', 'x', 'game'), "
            "('s3', " +
            id(2) +
            ", 'gba', '2026-02-03T00:00:00+00:00', 'x', 'game'), "
            "('s4', NULL, 'gba', '2026-02-09T00:00:00+00:00', 'x', 'configuration');");
  }
  static void TearDownTestSuite() { delete library_; }

  // A page or page size of 0 is replaced here, so table rows can leave them out. A test that wants
  // 0 to be refused has to call the store directly.
  static CatalogPage query(CatalogQuery q) {
    if (q.page == 0) q.page = 1;
    if (q.page_size == 0) q.page_size = 100;
    auto page = store::query_catalog(store_, q);
    // A failed query is recorded and an empty page goes back, so the caller carries on and the
    // remaining cases of its table still run.
    EXPECT_TRUE(page.has_value()) << page.error().display();
    return page.value_or(CatalogPage{});
  }

  // Keeps the order of the page, which is what makes the comparisons below check sorting as well
  // as filtering.
  static Names names(const CatalogPage& page) {
    Names out;
    for (const auto& entry : page.items) out.push_back(entry.game.name);
    return out;
  }

  // A plain pointer, so the library is created and deleted by the suite's set-up and tear-down and
  // not during static initialisation and destruction. The store below refers to this library and
  // is of use only between those two calls.
  static inline TempLibrary* library_ = nullptr;
  static inline LibraryStore store_;
};

// Every visible game in search-key order: the active ones and the inactive installed one.
const Names all_visible{"100% Orange Juice", "Big Game",         "Hello!World", "Large Game", "Old Installed",
                        "Pokémon Ruby",      "POKEMON Sapphire", "Snake Case",  "Snake_Case", "Zelda"};

// Equal sort values fall back to ascending name order, also when the main order descends: the two
// 1 GiB games come as "Snake Case", "Snake_Case" in both size orders, but swap places when the
// name itself descends. A space (0x20) sorts before an underscore (0x5F), which fixes the order of
// that pair.
TEST_F(StoreQuery, FiltersAndOrders) {
  // Builds a query from a small change so that a table row shows only what differs from the
  // defaults. The parameter of the change is generic because the lambdas in the table each have a
  // type of their own.
  const auto with = [](auto change) {
    CatalogQuery q;
    change(q);
    return q;
  };
  const struct {
    const char* what;
    CatalogQuery query;
    Names expected;
  } cases[] = {
      {"everything", {}, all_visible},
      {"blank text", with([](auto& q) { q.query = " \t "; }), all_visible},
      {"accents and case", with([](auto& q) { q.query = "POKÉMON"; }), {"Pokémon Ruby", "POKEMON Sapphire"}},
      {"inner text", with([](auto& q) { q.query = "émon s"; }), {"POKEMON Sapphire"}},
      {"percent literally", with([](auto& q) { q.query = "0%"; }), {"100% Orange Juice"}},
      {"underscore literally", with([](auto& q) { q.query = "_"; }), {"Snake_Case"}},
      {"exclamation literally", with([](auto& q) { q.query = "o!w"; }), {"Hello!World"}},
      {"no match", with([](auto& q) { q.query = "xyz"; }), {}},
      {"console", with([](auto& q) { q.console_slug = "gba"; }), {"Pokémon Ruby", "POKEMON Sapphire"}},
      {"family", with([](auto& q) { q.family = Family::playstation; }), {"Big Game"}},
      {"small",
       with([](auto& q) { q.size = SizeFilter::small; }),
       {"100% Orange Juice", "Old Installed", "Pokémon Ruby", "Zelda"}},
      {"medium from 100 MiB", with([](auto& q) { q.size = SizeFilter::medium; }), {"POKEMON Sapphire"}},
      {"large", with([](auto& q) { q.size = SizeFilter::large; }), {"Large Game", "Snake Case", "Snake_Case"}},
      {"huge from 8 GiB", with([](auto& q) { q.size = SizeFilter::huge; }), {"Big Game"}},
      {"favourites, inactive too", with([](auto& q) { q.favorites_only = true; }), {"Old Favourite", "Zelda"}},
      {"installed only",
       with([](auto& q) { q.installed_only = true; }),
       {"Hello!World", "Large Game", "Old Installed"}},
      {"installation installed",
       with([](auto& q) { q.installation = InstallationFilter::installed; }),
       {"Hello!World", "Large Game", "Old Installed"}},
      {"installation available",
       with([](auto& q) { q.installation = InstallationFilter::available; }),
       {"100% Orange Juice", "Big Game", "Pokémon Ruby", "POKEMON Sapphire", "Snake Case", "Snake_Case", "Zelda"}},
      {"filters together",
       with([](auto& q) {
         // Console and favourite together would still give "Old Favourite" and "Zelda"; the text
         // then removes the first, so the filters have to be joined by AND.
         q.console_slug = "snes";
         q.favorites_only = true;
         q.query = "zel";
       }),
       {"Zelda"}},
      {"name descending",
       with([](auto& q) { q.sort = SortOrder::nameDesc; }),
       {"Zelda", "Snake_Case", "Snake Case", "POKEMON Sapphire", "Pokémon Ruby", "Old Installed", "Large Game",
        "Hello!World", "Big Game", "100% Orange Juice"}},
      {"size descending, unsized last",
       with([](auto& q) { q.sort = SortOrder::sizeDesc; }),
       {"Big Game", "Large Game", "Snake Case", "Snake_Case", "POKEMON Sapphire", "100% Orange Juice", "Pokémon Ruby",
        "Zelda", "Old Installed", "Hello!World"}},
      {"size ascending, unsized last",
       with([](auto& q) { q.sort = SortOrder::sizeAsc; }),
       {"Old Installed", "Zelda", "Pokémon Ruby", "100% Orange Juice", "POKEMON Sapphire", "Snake Case", "Snake_Case",
        "Large Game", "Big Game", "Hello!World"}},
      {"console name",
       with([](auto& q) { q.sort = SortOrder::console; }),
       {"Pokémon Ruby", "POKEMON Sapphire", "100% Orange Juice", "Snake Case", "Snake_Case", "Big Game", "Hello!World",
        "Old Installed", "Zelda", "Large Game"}},
      {"recently played, never played last",
       with([](auto& q) { q.sort = SortOrder::recentlyPlayed; }),
       {"Zelda", "POKEMON Sapphire", "100% Orange Juice", "Big Game", "Hello!World", "Large Game", "Old Installed",
        "Pokémon Ruby", "Snake Case", "Snake_Case"}},
      {"recently installed, not installed last",
       with([](auto& q) { q.sort = SortOrder::recentlyInstalled; }),
       {"Large Game", "Hello!World", "Old Installed", "100% Orange Juice", "Big Game", "Pokémon Ruby",
        "POKEMON Sapphire", "Snake Case", "Snake_Case", "Zelda"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto page = query(c.query);
    EXPECT_EQ(names(page), c.expected);
    // The helper's page size of 100 is larger than the library, so the whole result is on one page
    // and the total must equal the number of names.
    EXPECT_EQ(page.total, c.expected.size());
  }
}

// The ten visible games in pages of three give 3, 3, 3 and 1. Page 5 and the largest page number
// allowed lie past the end: they are empty results, not errors, and still report the full totals.
TEST_F(StoreQuery, PagesAndTotals) {
  const struct {
    std::uint32_t page;
    std::uint32_t page_size;
    Names expected;
  } cases[] = {
      {1, 3, {all_visible.begin(), all_visible.begin() + 3}},
      {2, 3, {all_visible.begin() + 3, all_visible.begin() + 6}},
      {4, 3, {all_visible.back()}},
      {5, 3, {}},
      {1'000'000, 100, {}},
  };
  // Nine sizes for ten visible games: "Hello!World" has no size and adds nothing, and the two
  // inactive games that are not installed (20 and 30 bytes) are left out. The sum is 19589497840
  // bytes.
  ByteTotal visible_bytes;
  for (std::uint64_t size :
       std::vector<std::uint64_t>{mib_100 - 1, gib_8, gib_8 - 1, 10, 50 * 1024 * 1024, mib_100, gib_1, gib_1, 1000}) {
    visible_bytes.add(size);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    CatalogQuery q;
    q.page = c.page;
    q.page_size = c.page_size;
    const auto page = query(q);
    EXPECT_EQ(names(page), c.expected);
    EXPECT_EQ(page.total, all_visible.size());
    // The totals cover the whole match and not the page shown, so they are the same for all five
    // cases.
    EXPECT_EQ(page.total_bytes, visible_bytes);
    // The page number comes back as asked, even past the end: page 5 is not pulled back to 4, the
    // last page with games.
    EXPECT_EQ(page.page, c.page);
    EXPECT_EQ(page.page_size, c.page_size);
  }
}

TEST_F(StoreQuery, EntriesCarryTheLibrarysOwnFields) {
  CatalogQuery q;
  // Three names begin with "Old", but the favourite and the plain one are inactive and not
  // installed, so the text search finds the installed one alone.
  q.query = "old";
  q.favorites_only = false;
  const auto installed = query(q);
  // Stops the test here if the count is wrong, since the lines below index the first item.
  ASSERT_EQ(installed.items.size(), 1u);
  EXPECT_FALSE(installed.items[0].game.active);
  EXPECT_TRUE(installed.items[0].installed);
  EXPECT_FALSE(installed.items[0].favorite);

  // Game 8 was played on 1 and 5 February; the later start is the one reported. The list and the
  // detail must agree on it, which is checked again through a search below.
  const auto zelda = store::read_game_detail(store_, game(8, "").id);
  ASSERT_TRUE(zelda.has_value());
  EXPECT_TRUE(zelda->favorite);
  EXPECT_FALSE(zelda->installed);
  EXPECT_EQ(zelda->last_played_at, "2026-02-05T00:00:00+00:00");
  q.query = "zelda";
  EXPECT_EQ(query(q).items.at(0).last_played_at, zelda->last_played_at);

  // The detail is found by id whether or not the lists show the game: this one is inactive, not
  // installed and not a favourite, and was never played, so its time is empty.
  const auto inactive = store::read_game_detail(store_, game(11, "").id);
  ASSERT_TRUE(inactive.has_value());
  EXPECT_FALSE(inactive->game.active);
  EXPECT_EQ(inactive->last_played_at, std::nullopt);
  EXPECT_EQ(store::read_game_detail(store_, "missing").error(),
            (LauncherError{codes::GAME_NOT_FOUND, "Jogo não encontrado na biblioteca local."}));
}

// Session and sync times are the stored texts: an older row or a supervisor's record that is not RFC 3339
// must not break the catalog, and a time that parses is not rewritten (a leap second stays one).
TEST(StoreQueryTimes, TimesAreReadAsStored) {
  TempLibrary library;
  const auto store = library.opened();
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot({game(1, "Um"), game(2, "Dois")}),
                                            "2026-03-01T12:00:00Z"));
  // Neither text "ontem" nor "ontem às 10h" is a date, and second 60 is a leap second, which a
  // parse and rewrite could turn into another time.
  sql(library.file(),
      "UPDATE catalog_meta SET synced_at='ontem';"
      "INSERT INTO play_sessions(id, game_id, profile_id, started_at, purpose) VALUES "
      "('s1', '" +
          game(1, "").id +
          "', 'snes', 'ontem às 10h', 'game'), "
          "('s2', '" +
          game(2, "").id + "', 'snes', '2016-12-31T23:59:60Z', 'game');");
  CatalogQuery q;
  q.page = 1;
  q.page_size = 10;
  const auto page = store::query_catalog(store, q);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  // Keyed by name, so the check does not depend on the order of the list.
  std::map<std::string, std::optional<std::string>> played;
  for (const auto& entry : page->items) played[entry.game.name] = entry.last_played_at;
  EXPECT_EQ(played, (decltype(played){{"Dois", "2016-12-31T23:59:60Z"}, {"Um", "ontem às 10h"}}));
  EXPECT_EQ(store::read_game_detail(store, game(1, "").id).value().last_played_at, "ontem às 10h");
  EXPECT_EQ(store::load_catalog_state(store).value().synced_at, "ontem");
}

TEST(StoreQueryRules, InvalidQueriesAreRefused) {
  // Starts from a valid query, so a case marked invalid has exactly one thing wrong with it.
  const auto with = [](auto change) {
    CatalogQuery q;
    q.page = 1;
    q.page_size = 100;
    change(q);
    return q;
  };
  // In UTF-8 "é" takes two bytes, so this text is 100 characters in 200 bytes. It is accepted, and
  // one more letter is refused: the limit counts characters, not bytes.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "é";
  const struct {
    const char* what;
    CatalogQuery query;
    bool valid;
  } cases[] = {
      {"page 0", with([](auto& q) { q.page = 0; }), false},
      {"page 1,000,001", with([](auto& q) { q.page = 1'000'001; }), false},
      {"page 1,000,000", with([](auto& q) { q.page = 1'000'000; }), true},
      {"page size 0", with([](auto& q) { q.page_size = 0; }), false},
      {"page size 101", with([](auto& q) { q.page_size = 101; }), false},
      {"100 characters", with([&](auto& q) { q.query = hundred; }), true},
      {"101 characters", with([&](auto& q) { q.query = hundred + "a"; }), false},
      {"unknown console", with([](auto& q) { q.console_slug = "dreamcast"; }), false},
      {"empty console", with([](auto& q) { q.console_slug = ""; }), false},
      {"known console", with([](auto& q) { q.console_slug = "3ds"; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = store::validate_catalog_query(c.query);
    EXPECT_EQ(checked.has_value(), c.valid);
    // The error is read only when there is one; a query wrongly accepted has already failed the
    // line above.
    if (!c.valid && !checked) {
      EXPECT_EQ(checked.error(), (LauncherError{codes::INVALID_QUERY, "Confira os filtros e tente novamente."}));
      // Refused before the library is opened: a store that names no file still answers the same.
      EXPECT_EQ(store::query_catalog(LibraryStore{}, c.query).error(), checked.error());
    }
  }
}

// The exclamation mark is the escape character, so it has to be doubled itself: in "a!%_b" the
// three special characters become "!!", "!%" and "!_", which gives "%a!!!%!_b%". Blank text gives
// "%%", which matches any name. Letters are folded as well, "Ábc" to "abc".
TEST(StoreQueryRules, SearchPatternEscapesItsOwnCharacters) {
  const struct {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"", "%%"}, {" \t", "%%"}, {"Ábc", "%abc%"}, {"a!%_b", "%a!!!%!_b%"}, {"!!", "%!!!!%"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::search_like_pattern(c.text), c.pattern) << c.text;
}

TEST(StoreQueryRules, FavouritesNeedAKnownGameAndKeepOneRow) {
  TempLibrary library;
  const auto store = library.opened();
  // An inactive game is enough: it is in the catalog, so it can be a favourite.
  const auto old = game(1, "Velho", "snes", std::nullopt, false);
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot({old}), "2026-03-01T12:00:00Z"));
  EXPECT_EQ(store::set_favorite(store, "00000000-0000-4000-8000-000000000999", true).error(),
            (LauncherError{codes::GAME_NOT_FOUND, "Jogo não encontrado na biblioteca local."}));
  // Ids are matched exactly: the catalog keeps them as sent.
  EXPECT_EQ(store::set_favorite(store, "00000000-0000-4000-8000-00000000000A", true).error().code,
            codes::GAME_NOT_FOUND);
  // Setting true twice must neither fail nor add a second row, and false keeps the row with 0 in
  // it instead of deleting it.
  const struct {
    bool favorite;
    const char* row;
  } steps[] = {{true, "1"}, {true, "1"}, {false, "0"}, {true, "1"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(store::set_favorite(store, old.id, step.favorite));
    // There is no WHERE, so a second row in the table would make the result longer and fail the
    // comparison.
    EXPECT_EQ(sql(library.file(), "SELECT favorite FROM favorites"), std::vector<std::string>{step.row});
    EXPECT_EQ(store::read_game_detail(store, old.id).value().favorite, step.favorite);
  }
}

TEST(StoreQueryRules, SizesBeyondAnyIntegerSumStillGiveAPage) {
  TempLibrary library;
  const auto store = library.opened();
  // 1,100 games of the largest size a snapshot may report: their sum passes 2^63.
  std::vector<CatalogGame> games;
  // SQLite's SUM fails with an integer overflow once a sum of integers leaves the 64-bit range, so
  // a plain SUM over these rows would lose the whole page.
  for (int n = 1; n <= 1100; ++n) games.push_back(game(n, "Jogo " + std::to_string(n), "ps3", max_count));
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot(games), "2026-03-01T12:00:00Z"));
  CatalogQuery q;
  q.page = 1;
  q.page_size = 1;
  const auto page = store::query_catalog(store, q);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->total, 1100u);
  // The byte total stops at max_count, while the game count stays exact at 1100 although the page
  // holds one game.
  EXPECT_EQ(page->total_bytes, ByteTotal(max_count));
}

TEST(StoreQueryRules, UnreadableStoredGameIsADatabaseError) {
  TempLibrary library;
  const auto store = library.opened();
  const auto one = game(1, "Um");
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot({one}), "2026-03-01T12:00:00Z"));
  // The first statement leaves valid JSON that is not a usable game: its id is a number and the
  // other fields are gone. The text parses, so the error has to come from reading it as a game.
  for (const char* damage : {"UPDATE catalog_games SET metadata_json='{\"id\":1}'",
                             "UPDATE catalog_games SET metadata_json=json_insert(metadata_json,'$.x',1)"}) {
    SCOPED_TRACE(damage);
    sql(library.file(), damage);
    EXPECT_EQ(store::read_game_detail(store, one.id).error(), LauncherError::from_sqlite_error());
    CatalogQuery q;
    q.page = 1;
    q.page_size = 10;
    // One unreadable row fails the whole list; it is not skipped, which would hide the damage and
    // make the totals disagree with the items.
    EXPECT_EQ(store::query_catalog(store, q).error(), LauncherError::from_sqlite_error());
  }
}

}  // namespace
}  // namespace launcher
