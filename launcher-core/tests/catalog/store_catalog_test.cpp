/*
 * Tests how the library store takes in a catalog snapshot and answers from it. Most tests follow
 * one path: a temporary library is opened as a store, a snapshot built from a few games is
 * applied, and the result is compared both through the store's own calls and through plain SQL on
 * the library file. The SQL side also shows what the calls do not return, such as rows of games
 * that left the catalog. Other tests cover the rules checked before anything is written, the
 * write-ahead log, a held write lock, and stored rows that can no longer be read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/store.hpp"
#include "catalog/store_internal.hpp"
#include "support/store_fixture.hpp"

namespace launcher {
namespace {

using store_fixture::game;
using store_fixture::snapshot;
using store_fixture::sql;
using store_fixture::TempLibrary;
using Rows = std::vector<std::string>;

constexpr const char synced_at[] = "2026-03-01T12:00:00Z";

// The lowering must look at the context of a letter: in "ΣΟΦΟΣ" the first sigma becomes "σ" and
// the last "ς". Wildcards such as "%" stay as they are, because escaping belongs to the search
// pattern and not to the stored key.
TEST(StoreCatalog, SearchFormDecomposesDropsMarksLowersAndTrims) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Pokémon  Ruby", "pokemon  ruby"},  // inner blanks stay as they are
      {"Ça va", "ca va"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},         // a capital sigma at a word's end becomes the final sigma
      {"\u00a0\t Zelda\u3000\n", "zelda"},  // every White_Space at both ends, none inside
      {"a\u2003b", "a\u2003b"},
      {"İstanbul", "istanbul"},  // the dot above is a mark of the decomposition
      {"ﬁnal", "ﬁnal"},          // a ligature is a compatibility character: kept
      {"Mario & Luigi: 100%!", "mario & luigi: 100%!"},
      {"STRASSE ß", "strasse ß"},
      {"", ""},
      {" \u2028 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store::normalize_search_text(c.text), c.expected) << c.text;
}

TEST(StoreCatalog, SnapshotRulesRefuseOrAccept) {
  using Change = std::function<void(CatalogSnapshot&)>;
  // Applies a change to the last of the two games, leaving the first one valid.
  const auto with_game = [](std::function<void(CatalogGame&)> change) -> Change {
    return [change](CatalogSnapshot& s) { change(s.games.back()); };
  };
  // Renames a game and its search key together. With the old key left in place, the rule that the
  // key must be the name's would refuse every renamed game, the valid ones included.
  const auto renamed = [](std::string name) {
    return [name](CatalogGame& g) {
      g.name = name;
      g.search_key = store::normalize_search_text(name);
    };
  };
  // Lengths count characters: 1023 letters plus "é" make 1024 characters in 1025 bytes and pass. A
  // console name of one blank passes, but a blank game name does not. There must be exactly 20
  // consoles with distinct known slugs. The greatest size is 2^53 - 1 = 9007199254740991, up to
  // which a double holds every whole number exactly.
  const struct {
    const char* what;
    Change change;
    bool valid;
  } cases[] = {
      {"as made", [](CatalogSnapshot&) {}, true},
      {"schema 2", [](CatalogSnapshot& s) { s.schema_version = 2; }, false},
      {"count off", [](CatalogSnapshot& s) { s.game_count = 3; }, false},
      {"upper-case revision", [](CatalogSnapshot& s) { s.revision = std::string(64, 'A'); }, false},
      {"63-digit revision", [](CatalogSnapshot& s) { s.revision.pop_back(); }, false},
      {"19 consoles", [](CatalogSnapshot& s) { s.consoles.pop_back(); }, false},
      {"21 consoles", [](CatalogSnapshot& s) { s.consoles.push_back(s.consoles.front()); }, false},
      {"duplicated slug", [](CatalogSnapshot& s) { s.consoles.back().slug = s.consoles.front().slug; }, false},
      {"unknown slug", [](CatalogSnapshot& s) { s.consoles.back().slug = "dreamcast"; }, false},
      {"empty console name", [](CatalogSnapshot& s) { s.consoles[3].name = ""; }, false},
      {"blank console name", [](CatalogSnapshot& s) { s.consoles[3].name = " "; }, true},
      {"block 0", [](CatalogSnapshot& s) { s.consoles[3].block = 0; }, false},
      {"block 4", [](CatalogSnapshot& s) { s.consoles[3].block = 4; }, false},
      {"block 3", [](CatalogSnapshot& s) { s.consoles[3].block = 3; }, true},
      {"upper-case id", with_game([](CatalogGame& g) { g.id = "ABCDEF00-0000-4000-8000-00000000000A"; }), true},
      {"ids differing in case",
       [](CatalogSnapshot& s) {
         // Upper case is allowed in an id, but two ids that differ only in case name the same game
         // and are refused as duplicates.
         s.games[0].id = "abcdef00-0000-4000-8000-000000000000";
         s.games[1].id = "ABCDEF00-0000-4000-8000-000000000000";
       },
       false},
      {"id without hyphens", with_game([](CatalogGame& g) { g.id = "00000000000040008000000000000002"; }), false},
      {"id in braces", with_game([](CatalogGame& g) { g.id = "{00000000-0000-4000-8000-000000000002}"; }), false},
      {"blank name", with_game(renamed(" \u3000 ")), false},
      {"1024-character name", with_game(renamed(std::string(1023, 'a') + "é")), true},
      {"1025-character name", with_game(renamed(std::string(1025, 'a'))), false},
      {"search key not the name's", with_game([](CatalogGame& g) { g.search_key = "other"; }), false},
      {"console not in the snapshot", with_game([](CatalogGame& g) { g.console_slug = "dreamcast"; }), false},
      {"source without status", with_game([](CatalogGame& g) { g.has_source_url = true; }), false},
      {"no source with candidate", with_game([](CatalogGame& g) { g.source_status = SourceStatus::candidate; }), false},
      {"source with review", with_game([](CatalogGame& g) {
         // A source address and a status go together: either one without the other is refused in
         // the cases above.
         g.has_source_url = true;
         g.source_status = SourceStatus::review;
       }),
       true},
      {"size 0", with_game([](CatalogGame& g) { g.reported_size_bytes = 0; }), false},
      {"size 2^53", with_game([](CatalogGame& g) { g.reported_size_bytes = std::uint64_t{1} << 53; }), false},
      {"size 2^53 - 1", with_game([](CatalogGame& g) { g.reported_size_bytes = (std::uint64_t{1} << 53) - 1; }), true},
      {"cover ftp", with_game([](CatalogGame& g) { g.cover_url = "ftp://c/x.png"; }), false},
      {"cover HTTPS", with_game([](CatalogGame& g) { g.cover_url = "HTTPS://c/x.png"; }), false},
      {"cover http", with_game([](CatalogGame& g) { g.cover_url = "http://c/x.png"; }), true},
      {"inactive, any compatibility", with_game([](CatalogGame& g) {
         g.active = false;
         g.compatibility = Compatibility::unsupported;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a new valid snapshot, so changes do not add up from one case to the
    // next.
    auto s = snapshot({game(1, "Um"), game(2, "Dois")});
    c.change(s);
    const auto checked = store::validate_catalog_snapshot(s);
    EXPECT_EQ(checked.has_value(), c.valid);
    // The error is read only when there is one; a wrongly accepted snapshot has already failed the
    // expectation above.
    if (!c.valid && !checked) {
      // All refusals share one code and message, so the error does not tell which rule was broken.
      EXPECT_EQ(checked.error(),
                (LauncherError{codes::INVALID_SNAPSHOT,
                               "O catálogo recebido é inválido. A biblioteca anterior foi preservada."}));
    }
  }
}

TEST(StoreCatalog, ApplyReplacesTheCatalogAndKeepsGamesThatLeft) {
  TempLibrary library;
  const auto store = library.opened();
  // A library that has never received a catalog is a normal state: no consoles, no revision and a
  // total of zero, but no error.
  EXPECT_TRUE(store::list_consoles(store).value().empty());
  const auto empty = store::load_catalog_state(store).value();
  EXPECT_EQ(empty.revision, std::nullopt);
  EXPECT_EQ(empty.synced_at, std::nullopt);
  EXPECT_EQ(empty.total, 0u);

  auto sourced = game(1, "Um", "nes");
  sourced.has_source_url = true;
  sourced.source_status = SourceStatus::manual;
  // Three games are sent and three rows stored, yet the total is 2, because the third is sent as
  // inactive.
  const auto first = store::apply_catalog_snapshot(
      store, snapshot({sourced, game(2, "Dois", "nes"), game(3, "Três", "psx", 10, false)}, 'a'), synced_at);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->revision, store_fixture::revision('a'));
  EXPECT_EQ(first->synced_at, synced_at);
  EXPECT_EQ(first->total, 2u);  // the game sent inactive does not count
  EXPECT_EQ(first->with_source_url, 1u);
  EXPECT_EQ(sql(library.file(), "SELECT active FROM catalog_games ORDER BY id"), (Rows{"1", "1", "0"}));

  // The favourite is set on the game that the next snapshot leaves out, to show that the user's
  // data outlives the game's place in the catalog.
  ASSERT_TRUE(store::set_favorite(store, sourced.id, true));
  const auto second =
      store::apply_catalog_snapshot(store, snapshot({game(2, "Dois", "nes")}, 'b'), "2026-03-02T12:00:00Z");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->total, 1u);
  EXPECT_EQ(second->with_source_url, 0u);
  // Games missing from the new snapshot keep their rows and become inactive; they are not deleted.
  // Game 1 changes from 1 to 0, and game 3 stays at 0.
  EXPECT_EQ(sql(library.file(), "SELECT id, active, search_key FROM catalog_games ORDER BY id"),
            (Rows{sourced.id + "|0|um", game(2, "").id + "|1|dois", game(3, "").id + "|0|tres"}));
  EXPECT_EQ(sql(library.file(), "SELECT favorite FROM favorites"), Rows{"1"});
  const auto state = store::load_catalog_state(store).value();
  EXPECT_EQ(state.revision, store_fixture::revision('b'));
  EXPECT_EQ(state.synced_at, "2026-03-02T12:00:00Z");

  // The stored texts are the records' own forms.
  EXPECT_EQ(sql(library.file(), "SELECT metadata_json FROM catalog_games WHERE id='" + sourced.id + "'"),
            Rows{json::write(sourced).value()});
  EXPECT_EQ(sql(library.file(), "SELECT family, definition_json FROM catalog_consoles WHERE slug='psx'"),
            Rows{"playstation|" + json::write(store_fixture::consoles()[10]).value()});
}

// A large apply writes megabytes through the write-ahead log; the log is emptied once the apply is done, and
// the close of the idle connection at an orderly exit leaves the library file holding everything alone.
TEST(StoreCatalog, TheLogIsEmptiedAfterAnApplyAndGoneAfterTheClose) {
  TempLibrary library;
  const auto store = library.opened();
  std::vector<CatalogGame> games;
  // Many rows are needed here: a small apply would hardly fill the log, and emptying it would
  // prove little.
  for (int n = 1; n <= 20000; ++n) games.push_back(game(n, "Jogo de número " + std::to_string(n)));
  ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot(games), synced_at));
  const std::filesystem::path log = library.file().string() + "-wal";
  // The log must still exist at this point, since file_size throws for a missing file: after an
  // apply it is truncated, not removed.
  EXPECT_EQ(std::filesystem::file_size(log), 0u);

  // Writes to the log again, so that the close below has something to bring into the library file.
  ASSERT_TRUE(store::set_favorite(store, games[0].id, true));
  // SQLite removes the log when the last connection to the database closes. Any connection left
  // open by this process would keep the file there.
  store::close_idle_connection();
  EXPECT_FALSE(std::filesystem::exists(log));
  // The copy has another name and no log beside it, so whatever is read from it must come from the
  // library file alone.
  const auto alone = library.root() / "copy.sqlite";
  std::filesystem::copy_file(library.file(), alone);
  EXPECT_EQ(sql(alone, "SELECT COUNT(*) FROM catalog_games"), Rows{"20000"});
  EXPECT_EQ(sql(alone, "SELECT game_id FROM favorites"), Rows{games[0].id});
}

// A reader that holds an older view of the library when an apply ends: the log's truncation gives up at
// once, where waiting the busy time-out (5 s) would hold every writer up meanwhile, and the next apply
// after the reader empties the log.
TEST(StoreCatalog, AReaderOfTheLogHoldsTheApplyUpForNoTimeOut) {
  TempLibrary library;
  const auto store = library.opened();
  ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot({game(1, "Um")}, 'a'), synced_at));
  auto reader = store::open_store_connection(store).value();
  // A plain BEGIN takes no lock and no view of the data; the SELECT does. Without it the reader
  // would hold nothing, and the apply could empty the log.
  ASSERT_TRUE(reader.execute("BEGIN; SELECT COUNT(*) FROM catalog_games;"));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot({game(2, "Dois")}, 'b'), synced_at));
  // Two seconds lie well below the 5 s busy time-out, so a slow machine passes but an apply that
  // waits for the reader does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const std::filesystem::path log = library.file().string() + "-wal";
  // The apply succeeded although its log could not be emptied: the truncation is housekeeping, and
  // its failure must not turn into an error of the apply.
  EXPECT_GT(std::filesystem::file_size(log), 0u);

  ASSERT_TRUE(reader.execute("COMMIT"));
  ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot({game(3, "Três")}, 'c'), synced_at));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST(StoreCatalog, ConsolesCountTheirActiveGames) {
  TempLibrary library;
  const auto store = library.opened();
  auto sourced = game(1, "Um", "gba");
  sourced.has_source_url = true;
  sourced.source_status = SourceStatus::candidate;
  // All three games belong to "gba", but the inactive one must not count: the expected total is 2,
  // of which 1 has a source address.
  ASSERT_TRUE(store::apply_catalog_snapshot(
      store, snapshot({sourced, game(2, "Dois", "gba"), game(3, "Três", "gba", std::nullopt, false)}), synced_at));
  const auto consoles = store::list_consoles(store);
  ASSERT_TRUE(consoles.has_value());
  // Consoles without any game are listed too, with zero counts.
  ASSERT_EQ(consoles->size(), 20u);
  std::vector<std::string> slugs;
  for (const auto& summary : *consoles) {
    slugs.push_back(summary.console.slug);
    const bool gba = summary.console.slug == "gba";
    EXPECT_EQ(summary.total, gba ? 2u : 0u) << summary.console.slug;
    EXPECT_EQ(summary.with_source_url, gba ? 1u : 0u) << summary.console.slug;
  }
  EXPECT_TRUE(std::is_sorted(slugs.begin(), slugs.end()));
  EXPECT_EQ(consoles->front().console, store_fixture::consoles()[13]);  // "3ds" sorts first
}

TEST(StoreCatalog, RefusedOrBlockedApplyLeavesTheOldCatalog) {
  TempLibrary library;
  const auto store = library.opened();
  ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot({game(1, "Um")}, 'a'), synced_at));
  // Reads the rows straight from the file, so the comparison does not depend on the store under
  // test.
  const auto stored = [&] { return sql(library.file(), "SELECT id, active FROM catalog_games"); };
  const Rows old_games{game(1, "").id + "|1"};

  // A snapshot that breaks a rule is refused as INVALID_SNAPSHOT, and the rows of the previous
  // catalog must come through unchanged.
  auto invalid = snapshot({game(2, "Dois")}, 'b');
  invalid.games[0].cover_url = "ftp://x";
  EXPECT_EQ(store::apply_catalog_snapshot(store, invalid, synced_at).error().code, codes::INVALID_SNAPSHOT);
  EXPECT_EQ(stored(), old_games);

  // Another process keeps the write lock past the 5 s busy timeout.
  store_fixture::LockHolder other(library, "SELECT 1;");
  // This snapshot is valid, so the held lock is what fails it. The call returns only after the
  // busy timeout has run out, which makes this test take several seconds.
  EXPECT_EQ(store::apply_catalog_snapshot(store, snapshot({game(2, "Dois")}, 'b'), synced_at).error(),
            LauncherError::from_sqlite_error());
  other.commit();
  EXPECT_EQ(stored(), old_games);
  // The revision must stay with the old games. A new revision over old rows would make the library
  // claim a catalog it does not hold.
  EXPECT_EQ(store::load_catalog_state(store).value().revision, store_fixture::revision('a'));
}

// The error a read of the damaged library ends with, if any.
template <class Read>
std::optional<LauncherError> failure_of(Read read) {
  // A read that wrongly succeeds yields std::nullopt, which differs from the expected error, so
  // the case fails in the comparison instead of asking a success for its error.
  const auto result = read();
  if (result) return std::nullopt;
  return result.error();
}

TEST(StoreCatalog, UnreadableStoredRowsAreDatabaseErrors) {
  const auto consoles = [](const LibraryStore& s) { return failure_of([&] { return store::list_consoles(s); }); };
  const auto state = [](const LibraryStore& s) { return failure_of([&] { return store::load_catalog_state(s); }); };
  // A stored console must have the exact fields: one missing and one too many are both errors. The
  // blob x'61' holds the byte of "a", but it is not text and is not converted. A missing meta row
  // is damage as well, and must not be taken for a library that was never synchronised, which
  // answers without error.
  const struct {
    const char* damage;
    std::function<std::optional<LauncherError>(const LibraryStore&)> read;
  } cases[] = {
      {"UPDATE catalog_consoles SET definition_json='{}' WHERE slug='nes'", consoles},
      {"UPDATE catalog_consoles SET definition_json=json_insert(definition_json, '$.extra', 1)", consoles},
      {"UPDATE catalog_meta SET revision=x'61'", state},
      {"DELETE FROM catalog_meta", state},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // A new library for each case, since the damage is permanent.
    TempLibrary library;
    const auto store = library.opened();
    // A snapshot without games is valid and still brings the 20 consoles that the damage is done
    // to.
    ASSERT_TRUE(store::apply_catalog_snapshot(store, snapshot({}), synced_at));
    sql(library.file(), c.damage);
    EXPECT_EQ(c.read(store), LauncherError::from_sqlite_error());
  }
}

}  // namespace
}  // namespace launcher
