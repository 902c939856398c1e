// The catalog query against its defining statement: one join of the games with their console,
// favourite, installation and last game session, filtered, sorted and paged by SQLite in one go. The
// store answers with faster statements of its own; whatever it does, every sort, filter and page must
// give the rows, order and totals this statement gives, ties included.
#include <gtest/gtest.h>
#include <sqlite3.h>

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

// Edges of the size bands in bytes: 100 * 1048576, then 1 and 8 times 1073741824. A band includes
// its lower edge and excludes its upper one, so a game of exactly 104857600 bytes is medium, not
// small.
constexpr std::int64_t mib_100 = 104857600;
constexpr std::int64_t gib_1 = 1073741824;
constexpr std::int64_t gib_8 = 8589934592;

// An inactive game still shows if it is installed, or when favourites are asked for. A filter
// bound to NULL is switched off by its "IS NULL" branch. The installation filter compares two
// truth values: "available" makes the left side 0, which equals the right side for games that are
// not installed. A game of unknown size falls out of every size band, as a comparison with NULL is
// never true. Only sessions with purpose 'game' count as played.
constexpr const char reference_clause[] =
    "FROM catalog_games g JOIN catalog_consoles c ON c.slug=g.console_slug LEFT JOIN favorites f ON "
    "f.game_id=g.id LEFT JOIN installations i ON i.game_id=g.id LEFT JOIN (SELECT game_id, MAX(started_at) AS "
    "played_at FROM play_sessions WHERE purpose='game' GROUP BY game_id) p ON p.game_id=g.id WHERE (g.active=1 OR "
    ":favorites=1 OR i.game_id IS NOT NULL) AND (:favorites=0 OR f.favorite=1) AND g.search_key LIKE :search "
    "ESCAPE '!' AND (:console IS NULL OR g.console_slug=:console) AND (:family IS NULL OR c.family=:family) AND "
    "(:installed=0 OR i.game_id IS NOT NULL) AND (:installation IS NULL OR (:installation='installed') = "
    "(i.game_id IS NOT NULL)) AND (:min_size IS NULL OR g.reported_size_bytes >= :min_size) AND (:max_size IS "
    "NULL OR g.reported_size_bytes < :max_size)";

// Indexed by the numeric value of SortOrder, so the entries must follow the order of that
// enumeration. The leading "IS NULL" terms put missing values last in both directions. The id
// comes last and always ascending, even for names in descending order: it makes the order total,
// without which tied rows could move between pages.
const char* const reference_orderings[] = {
    "g.search_key ASC, g.id ASC",
    "g.search_key DESC, g.id ASC",
    "g.reported_size_bytes IS NULL, g.reported_size_bytes DESC, g.search_key ASC, g.id ASC",
    "g.reported_size_bytes IS NULL, g.reported_size_bytes ASC, g.search_key ASC, g.id ASC",
    "json_extract(c.definition_json,'$.name') COLLATE NOCASE ASC, g.search_key ASC, g.id ASC",
    "p.played_at IS NULL, p.played_at DESC, g.search_key ASC, g.id ASC",
    "i.installed_at IS NULL, i.installed_at DESC, g.search_key ASC, g.id ASC",
};

// Every sort tested goes through this list; a new one needs an entry here and its ordering in the
// table above.
const SortOrder all_sorts[] = {SortOrder::nameAsc,          SortOrder::nameDesc, SortOrder::sizeDesc,
                               SortOrder::sizeAsc,          SortOrder::console,  SortOrder::recentlyPlayed,
                               SortOrder::recentlyInstalled};

// What a page must hold: the ids in order, every line of every entry, and the totals.
struct Answer {
  // Rows are flattened to text, so a single comparison covers order, flags and times. The total
  // and the bytes cover all matching games, not just those on the page.
  std::vector<std::string> rows;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Both sides build their lines here, so a difference between two answers comes from the data and
// not from the formatting.
std::string row_text(const std::string& id, bool active, bool favorite, bool installed,
                     const std::optional<std::string>& played) {
  return id + (active ? " active" : " inactive") + (favorite ? " favourite" : "") + (installed ? " installed" : "") +
         " played " + played.value_or("never");
}

// Binds one query to either reference statement. A parameter without a value stays unbound, which
// SQLite reads as NULL. The counting statement has no :limit or :offset; their index is then 0,
// and binding to it fails without effect.
void bind_reference(sqlite3_stmt* statement, const CatalogQuery& q) {
  const auto text = [&](const char* name, const std::optional<std::string>& value) {
    const int index = sqlite3_bind_parameter_index(statement, name);
    // SQLITE_TRANSIENT makes SQLite copy the text. The optional may be a temporary made for this
    // call, gone before the statement runs.
    if (value) sqlite3_bind_text(statement, index, value->c_str(), -1, SQLITE_TRANSIENT);
  };
  const auto integer = [&](const char* name, std::optional<std::int64_t> value) {
    const int index = sqlite3_bind_parameter_index(statement, name);
    if (value) sqlite3_bind_int64(statement, index, *value);
  };
  // Indexed by the size filter in the order small, medium, large, huge. The outer bands are open
  // on one side.
  const std::optional<std::int64_t> bounds[][2] = {
      {std::nullopt, mib_100}, {mib_100, gib_1}, {gib_1, gib_8}, {gib_8, std::nullopt}};
  const auto band = q.size ? bounds[static_cast<int>(*q.size)] : bounds[0];
  // This flag must be bound to 0 when absent and not left NULL: ":favorites=0 OR ..." would then
  // be NULL for games that are not favourites and would drop them. The same holds for :installed.
  integer(":favorites", q.favorites_only.value_or(false));
  // The pattern must escape its wildcards with "!", the character named in the reference's ESCAPE
  // clause. An absent query is searched as empty text.
  text(":search", store::search_like_pattern(q.query.value_or("")));
  text(":console", q.console_slug);
  if (q.family) text(":family", *q.family == Family::nintendo ? "nintendo" : "playstation");
  integer(":installed", q.installed_only.value_or(false));
  if (q.installation)
    text(":installation", *q.installation == InstallationFilter::installed ? "installed" : "available");
  // Without a size filter the band above is merely a placeholder (that of small), so both bounds
  // must be left NULL here.
  integer(":min_size", q.size ? band[0] : std::nullopt);
  integer(":max_size", q.size ? band[1] : std::nullopt);
  integer(":limit", q.page_size);
  // Pages count from 1, so page 1 has offset 0 and page 213 of 97 rows has offset 212 * 97 =
  // 20564. The cast comes first so that the product is computed in 64 bits.
  integer(":offset", static_cast<std::int64_t>(q.page - 1) * q.page_size);
}

Answer reference_answer(const std::filesystem::path& file, const CatalogQuery& q) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  Answer answer;
  // SUM over no rows is NULL; COALESCE makes it the 0 that an empty answer must report.
  const std::string count = std::string("SELECT COUNT(*), COALESCE(SUM(g.reported_size_bytes),0) ") + reference_clause;
  const std::string page =
      std::string("SELECT g.id, g.active, COALESCE(f.favorite,0), i.game_id IS NOT NULL, p.played_at ") +
      reference_clause + " ORDER BY " + reference_orderings[static_cast<int>(q.sort.value_or(SortOrder::nameAsc))] +
      " LIMIT :limit OFFSET :offset";
  // Runs the count, then the page. Comparing the pointer with &count tells the two apart inside
  // the loop.
  for (const std::string* text : {&count, &page}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text->c_str(), -1, &statement, nullptr) != SQLITE_OK)
      ADD_FAILURE() << sqlite3_errmsg(db);
    bind_reference(statement, q);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (text == &count) {
        answer.total = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
        answer.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1));
        continue;
      }
      // A game never played has NULL here, which arrives as a null pointer. The text belongs to
      // SQLite only until the next step, so it is copied into the row.
      const auto* played = sqlite3_column_text(statement, 4);
      answer.rows.push_back(row_text(
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), sqlite3_column_int(statement, 1) != 0,
          sqlite3_column_int(statement, 2) != 0, sqlite3_column_int(statement, 3) != 0,
          played ? std::optional<std::string>(reinterpret_cast<const char*>(played)) : std::nullopt));
    }
    // Each statement must be finalized before the connection closes, because sqlite3_close refuses
    // while one is still open.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

Answer store_answer(const LibraryStore& store, const CatalogQuery& q) {
  const auto page = store::query_catalog(store, q);
  // The message after "<<" is evaluated only on failure, so error() is not called on a good page.
  EXPECT_TRUE(page.has_value()) << page.error().display();
  if (!page) return {};
  Answer answer{{}, page->total, page->total_bytes.value()};
  for (const auto& entry : page->items) {
    answer.rows.push_back(
        row_text(entry.game.id, entry.game.active, entry.favorite, entry.installed, entry.last_played_at));
  }
  return answer;
}

// Filter sets that keep many, few, one or no games, alone and together.
std::vector<std::pair<const char*, CatalogQuery>> filter_sets() {
  // Starts from a query without filters and sets only what the case names; sort and page are
  // filled in by the caller.
  const auto with = [](auto change) {
    CatalogQuery q;
    change(q);
    return q;
  };
  // "MARIO" must also find "mário", since both are normalized. "_b" must find "a_b" but not "ab",
  // which it would match if the underscore were taken as a wildcard. The set of installed small
  // games on "snes" is empty in the test library: installed games have numbers divisible by 4, and
  // their sizes are unknown or 1 GiB.
  return {
      {"none", {}},
      {"text", with([](auto& q) { q.query = "MARIO"; })},
      {"text of LIKE characters", with([](auto& q) { q.query = "_b"; })},
      {"text matching nothing", with([](auto& q) { q.query = "qqq"; })},
      {"console", with([](auto& q) { q.console_slug = "nes"; })},
      {"family", with([](auto& q) { q.family = Family::playstation; })},
      {"favourites", with([](auto& q) { q.favorites_only = true; })},
      {"installed only", with([](auto& q) { q.installed_only = true; })},
      {"installation installed", with([](auto& q) { q.installation = InstallationFilter::installed; })},
      {"installation available", with([](auto& q) { q.installation = InstallationFilter::available; })},
      {"small", with([](auto& q) { q.size = SizeFilter::small; })},
      {"medium", with([](auto& q) { q.size = SizeFilter::medium; })},
      {"large", with([](auto& q) { q.size = SizeFilter::large; })},
      {"huge", with([](auto& q) { q.size = SizeFilter::huge; })},
      {"favourites, family, text", with([](auto& q) {
         q.favorites_only = true;
         q.family = Family::nintendo;
         q.query = "a";
       })},
      {"installed, console, size", with([](auto& q) {
         q.installed_only = true;
         q.console_slug = "snes";
         q.size = SizeFilter::small;
       })},
      {"available, family, large", with([](auto& q) {
         q.installation = InstallationFilter::available;
         q.family = Family::nintendo;
         q.size = SizeFilter::large;
       })},
  };
}

// "Mario" and "mário" share one search key, as do "Ömega" and "omega", so only the id can order
// the games that bear them.
const char* const names[] = {"Mario", "mário", "MARIO KART", "Zelda", "a_b", "ab", "100%", "Ömega", "omega"};
// Sizes lie on the band edges or one byte below: 100 MiB - 1 is small and 100 MiB is medium. 1000
// appears twice to make more ties, and the missing size tests the order of unknown values.
const std::optional<std::uint64_t> sizes[] = {std::nullopt, 1000, mib_100 - 1, mib_100, gib_1, gib_8 - 1, gib_8, 1000};
const char* const consoles_used[] = {"snes", "nes", "gba", "psx", "ps2"};
const char* const times[] = {"2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00+00:00", "2026-01-02T00:00:00+00:00"};

// `count` games full of ties: few names (some equal once normalized), few sizes, two consoles whose names
// differ only in case, equal installation and session times. Games are sent in an order unrelated to
// their ids, so the table's own order gives nothing away.
void fill_library(const TempLibrary& library, const LibraryStore& store, int count) {
  std::vector<CatalogGame> games;
  for (int k = 0; k < count; ++k) {
    // Walks through 1 to count in a scattered order: for 61 games it starts 1, 38, 14. This visits
    // every number once only while count is not a multiple of 37; otherwise ids would repeat and
    // the snapshot would be refused.
    const int n = (k * 37) % count + 1;
    // The cycles of 9 names, 5 consoles, 8 sizes and 7 for activity share no common factor, so
    // these traits combine freely and do not always appear together. Every seventh game is
    // inactive.
    games.push_back(game(n, names[n % std::size(names)], consoles_used[n % std::size(consoles_used)],
                         sizes[n % std::size(sizes)], n % 7 != 0));
  }
  auto snapshot = store_fixture::snapshot(games);
  // "Nintendo" and "NINTENDO" tie when case is ignored, so the console sort must mix the games of
  // the two by search key and not list one console after the other.
  for (auto& console : snapshot.consoles) {
    if (console.slug == "snes") console.name = "Nintendo";
    if (console.slug == "nes") console.name = "NINTENDO";
    if (console.slug == "gba") console.name = "alpha";
    if (console.slug == "ps2") console.name = "beta";
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with a library that is not
  // filled.
  ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot, "2026-03-01T12:00:00Z"));
  // One transaction for all rows, so that thousands of inserts cost a single commit.
  std::string rows = "BEGIN;";
  for (int n = 1; n <= count; ++n) {
    const std::string id = "'" + game(n, "").id + "'";
    const std::string time = std::string("'") + times[n % std::size(times)] + "'";
    // Numbers ending in 3 get a row with favorite=0: having a row is not the same as being a
    // favourite, and a query that only looks for the row would be wrong.
    if (n % 5 == 0 || n % 10 == 3)
      rows += "INSERT INTO favorites VALUES (" + id + ", " + (n % 5 == 0 ? "1" : "0") + ");";
    // Numbers 28 and 56 are installed but inactive, so they must show even without a filter.
    if (n % 4 == 0) rows += "INSERT INTO installations VALUES (" + id + ", 'r', '{}', 'p', '[]', " + time + ");";
    // Two sessions per played game; the older one, of 2025-12-31, must not win. As n is a multiple
    // of 3, the later one always uses the first time, so all played games tie.
    if (n % 3 == 0) {
      rows += "INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at) VALUES ('a" +
              std::to_string(n) + "', " + id + ", 'x', " + time + ", 'x'), ('b" + std::to_string(n) + "', " + id +
              ", 'x', '2025-12-31T00:00:00+00:00', 'x');";
    }
  }
  // A configuration session, later than all the others and without a game: it must not show up as
  // anybody's last play.
  rows +=
      "INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at, purpose) VALUES "
      "('c', NULL, 'x', '2027-01-01T00:00:00+00:00', 'x', 'configuration'); COMMIT;";
  sql(library.file(), rows);
}

void expect_same_as_reference(const TempLibrary& library, const LibraryStore& store, const CatalogQuery& q) {
  // The reference reads the same file through a connection of its own, so both answers describe
  // the same stored data.
  const Answer expected = reference_answer(library.file(), q);
  const Answer actual = store_answer(store, q);
  EXPECT_EQ(actual, expected) << "page " << q.page << " of " << q.page_size;
}

void expect_every_combination(const TempLibrary& library, const LibraryStore& store) {
  for (const auto& [what, filters] : filter_sets()) {
    for (const SortOrder sort : all_sorts) {
      SCOPED_TRACE(std::string(what) + ", sort " + std::to_string(static_cast<int>(sort)));
      CatalogQuery q = filters;
      q.sort = sort;
      q.page_size = 100;
      q.page = 1;
      // The reference gives the total from which the page edges are worked out, so a wrong total
      // of the store cannot shift the pages tested.
      const std::uint64_t total = reference_answer(library.file(), q).total;
      // First, second, middle, last and first empty page, for page sizes that cut through ties.
      for (const std::uint32_t size : {1u, 4u, 7u, 100u}) {
        // Rounds up, with at least one page. Without filters, 61 games leave 55 visible: 53 active
        // plus the installed 28 and 56. At 7 per page that is (55 + 6) / 7 = 8 pages, and pages 1,
        // 2, 5, 8 and 9 are tested, the last one empty. Small totals just repeat some pages.
        const std::uint32_t last = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (total + size - 1) / size));
        for (const std::uint32_t page : {1u, 2u, last / 2 + 1, last, last + 1}) {
          q.page = page;
          q.page_size = size;
          expect_same_as_reference(library, store, q);
        }
      }
    }
  }
}

TEST(StoreQueryEquivalence, EverySortFilterAndPageEdgeOfASmallLibrary) {
  TempLibrary library;
  const auto store = library.opened();
  fill_library(library, store, 61);
  for (const bool ghost : {false, true}) {
    // A game whose console row is missing (written without foreign keys) is in no view.
    if (ghost) {
      sql(library.file(),
          "PRAGMA foreign_keys=0; INSERT INTO catalog_games SELECT '00000000-0000-4000-8000-000000000999', "
          "'ghost', search_key, reported_size_bytes, has_source_url, 1, metadata_json FROM catalog_games "
          "WHERE rowid=1");
    }
    expect_every_combination(library, store);
  }
}

// The console list and the catalog state against their defining statements: one join of each console
// with its active games, and two counts of the active games.
std::vector<std::string> reference_console_rows(const std::filesystem::path& file) {
  // The test for active games belongs to the join and not to a WHERE, which would drop consoles
  // without any. COUNT(g.id) then skips the empty right side and gives 0.
  return sql(file,
             "SELECT json_extract(c.definition_json,'$.slug'), COUNT(g.id), COALESCE(SUM(g.has_source_url),0) FROM "
             "catalog_consoles c LEFT JOIN catalog_games g ON g.console_slug=c.slug AND g.active=1 GROUP BY c.slug "
             "ORDER BY c.slug");
}

std::vector<std::string> store_console_rows(const LibraryStore& store) {
  std::vector<std::string> rows;
  const auto consoles = store::list_consoles(store);
  EXPECT_TRUE(consoles.has_value());
  if (!consoles) return rows;
  for (const auto& console : *consoles) {
    // Joined with "|" in the way sql() returns columns, so the two lists compare directly.
    rows.push_back(console.console.slug + "|" + std::to_string(console.total) + "|" +
                   std::to_string(console.with_source_url));
  }
  return rows;
}

void expect_counts_as_reference(const TempLibrary& library, const LibraryStore& store) {
  EXPECT_EQ(store_console_rows(store), reference_console_rows(library.file()));
  const auto state = store::load_catalog_state(store).value();
  // The two counts treat the source flag differently: here only the value 1 counts, while the
  // console list adds the values up. An active game with flag 2 thus adds 2 to its console and
  // nothing to this count.
  EXPECT_EQ(sql(library.file(),
                "SELECT (SELECT COUNT(*) FROM catalog_games WHERE active=1), (SELECT COUNT(*) FROM catalog_games "
                "WHERE active=1 AND has_source_url=1)"),
            std::vector<std::string>{std::to_string(state.total) + "|" + std::to_string(state.with_source_url)});
}

// Compares once after a plain fill and again after rows are changed by direct SQL. In the DELETE,
// the condition "game_id IS NOT NULL" is essential: the configuration session has no game, and a
// NULL in the list would keep NOT IN from ever being true, so nothing would be deleted.
TEST(StoreQueryEquivalence, ConsoleListAndStateCountAsTheirDefiningStatements) {
  TempLibrary library;
  const auto store = library.opened();
  fill_library(library, store, 61);
  expect_counts_as_reference(library, store);
  // Inactive games, a console without games and a game whose source flag is not 0 or 1.
  sql(library.file(),
      "UPDATE catalog_games SET active=0 WHERE rowid % 3 = 0; DELETE FROM catalog_games WHERE console_slug='gba' "
      "AND id NOT IN (SELECT game_id FROM favorites UNION SELECT game_id FROM installations UNION SELECT game_id "
      "FROM play_sessions WHERE game_id IS NOT NULL); UPDATE catalog_games SET has_source_url=2 WHERE rowid=2");
  expect_counts_as_reference(library, store);
}

// A library written by the plain schema, without the store's own indexes, answers the same; opening it
// adds them, and a catalog apply leaves them in place.
TEST(StoreQueryEquivalence, ALibraryWithoutTheQueryIndexesAnswersTheSame) {
  TempLibrary library;
  const auto store = library.opened();
  fill_library(library, store, 61);
  const auto query_indexes = [&] {
    // Indexes that SQLite makes itself for keys have no SQL text; the condition leaves them out,
    // and they could not be dropped anyway.
    return sql(library.file(),
               "SELECT name FROM sqlite_schema WHERE type='index' AND tbl_name='catalog_games' AND sql IS NOT NULL "
               "ORDER BY name");
  };
  // Taken while all indexes are present, to compare with the set found after reopening.
  const auto indexes = query_indexes();
  for (const auto& name : indexes) {
    if (name != "games_active_search" && name != "games_console_search") sql(library.file(), "DROP INDEX " + name);
  }
  ASSERT_EQ(query_indexes(), (std::vector<std::string>{"games_active_search", "games_console_search"}));
  // The store opened earlier is used on purpose: it is not reopened until later, so these answers
  // are given without the dropped indexes.
  expect_every_combination(library, store);
  expect_counts_as_reference(library, store);
  // Opened only for its effect: this is the step that puts the missing indexes back.
  library.opened();
  EXPECT_EQ(query_indexes(), indexes);
  EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), std::vector<std::string>{"6"});
}

// Enough games that a deep page is fetched another way than a first one; pages on both sides of the
// middle, where a page may be read from either end.
TEST(StoreQueryEquivalence, DeepPagesOfALargeLibrary) {
  TempLibrary library;
  const auto store = library.opened();
  // Of 24007 games 3429 are inactive, leaving 20578 active; 857 of the inactive ones are
  // installed, so 21435 games are visible without a filter. The count is no multiple of 37, as
  // fill_library needs.
  const int count = 24007;
  fill_library(library, store, count);
  for (const SortOrder sort : all_sorts) {
    SCOPED_TRACE("sort " + std::to_string(static_cast<int>(sort)));
    CatalogQuery q;
    q.sort = sort;
    q.page_size = 100;
    // The middle of the 20578 active games, 10289, falls on page 103 (rows 10200 to 10299) and
    // their end on page 206. Page 241 starts at row 24000, past all visible games, and must be
    // empty but still report the full totals.
    for (const std::uint32_t page : {1u, 2u, 99u, 100u, 101u, 102u, 103u, 104u, 150u, 205u, 206u, 207u, 241u}) {
      q.page = page;
      expect_same_as_reference(library, store, q);
    }
    // Another page size moves the edges: the same middle now falls on page 107 (rows 10282 to
    // 10378), and the end of the active games on page 213, which starts at row 20564.
    q.page_size = 97;
    for (const std::uint32_t page : {104u, 105u, 106u, 107u, 212u, 213u}) {
      q.page = page;
      expect_same_as_reference(library, store, q);
    }
  }
}

}  // namespace
}  // namespace launcher
