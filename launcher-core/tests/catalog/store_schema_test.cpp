#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalog/store.hpp"
#include "support/store_fixture.hpp"

namespace launcher {
namespace {

using store_fixture::sql;
using store_fixture::TempLibrary;
using Rows = std::vector<std::string>;

// The schema this system wrote at version 3, reduced to the tables that later batches change and
// the catalog they refer to.
constexpr const char version_3_schema[] = R"sql(
CREATE TABLE catalog_consoles (slug TEXT PRIMARY KEY, family TEXT NOT NULL, definition_json TEXT NOT NULL);
CREATE TABLE catalog_games (id TEXT PRIMARY KEY, console_slug TEXT NOT NULL REFERENCES catalog_consoles(slug),
  search_key TEXT NOT NULL, reported_size_bytes INTEGER, has_source_url INTEGER NOT NULL,
  active INTEGER NOT NULL, metadata_json TEXT NOT NULL);
CREATE TABLE download_jobs (id TEXT PRIMARY KEY, game_id TEXT NOT NULL REFERENCES catalog_games(id),
  manifest_json TEXT NOT NULL, status TEXT NOT NULL, error_json TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE play_sessions (id TEXT PRIMARY KEY, game_id TEXT NOT NULL REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, exit_code INTEGER);
INSERT INTO catalog_consoles VALUES ('snes', 'nintendo', '{}');
INSERT INTO catalog_games VALUES ('g1', 'snes', 'a', NULL, 0, 1, '{}'), ('g2', 'snes', 'b', NULL, 0, 1, '{}');
INSERT INTO play_sessions VALUES ('s1', 'g1', 'snes', '2026-01-01T10:00:00+00:00', '2026-01-01T11:00:00+00:00', 0),
  ('s2', 'g2', 'snes', '2026-01-02T10:00:00+00:00', NULL, NULL);
INSERT INTO download_jobs VALUES
  ('j-b', 'g1', '{}', 'ready', NULL, '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00'),
  ('j-c', 'g2', '{}', 'queued', NULL, '2026-01-01T09:00:00+00:00', '2026-01-01T09:00:00+00:00'),
  ('j-a', 'g1', '{}', 'canceled', NULL, '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00');
PRAGMA user_version=3;
)sql";

void make_version_3(const TempLibrary& library, const std::string& extra = "") {
  std::filesystem::create_directories(library.file().parent_path());
  sql(library.file(), version_3_schema + extra);
}

bool refused(const TempLibrary& library, const char* statement) {
  return sql(library.file(), statement, true).front().starts_with("error");
}

TEST(StoreSchema, NewFileInMissingFolderEndsAtCurrentVersionWithItsRows) {
  TempLibrary library;
  library.opened();
  EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{"6"});
  EXPECT_EQ(sql(library.file(), "PRAGMA journal_mode"), Rows{"wal"});
  EXPECT_EQ(sql(library.file(), "SELECT * FROM catalog_meta"), Rows{"1|NULL|NULL"});
  EXPECT_EQ(sql(library.file(), "SELECT * FROM download_settings"), Rows{"1|2"});

  // A second open of a current file changes nothing.
  const auto schema = sql(library.file(), "SELECT sql FROM sqlite_schema ORDER BY name");
  library.opened();
  EXPECT_EQ(sql(library.file(), "SELECT sql FROM sqlite_schema ORDER BY name"), schema);
  EXPECT_EQ(sql(library.file(), "SELECT * FROM catalog_meta"), Rows{"1|NULL|NULL"});
}

TEST(StoreSchema, Version3MigratesSessionsAndNumbersTheQueue) {
  TempLibrary library;
  make_version_3(library);
  library.opened();
  EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{"6"});
  EXPECT_EQ(sql(library.file(), "SELECT id, game_id, status, purpose, ended_at FROM play_sessions ORDER BY id"),
            (Rows{"s1|g1|interrupted|game|2026-01-01T11:00:00+00:00", "s2|g2|interrupted|game|NULL"}));
  // Earliest first; equal times by the smaller id; finished jobs are numbered too.
  EXPECT_EQ(sql(library.file(), "SELECT id, queue_order FROM download_jobs ORDER BY queue_order"),
            (Rows{"j-c|1", "j-a|2", "j-b|3"}));
  // The tables the fixture lacked are untouched by the later batches; the new ones exist.
  EXPECT_EQ(sql(library.file(), "SELECT COUNT(*) FROM emulator_registrations"), Rows{"0"});
  // Configuration sessions have no game; a game session must name one, and one unfinished per game.
  sql(library.file(),
      "INSERT INTO play_sessions(id, game_id, profile_id, started_at, purpose) "
      "VALUES ('s3', NULL, 'snes', 't', 'configuration')");
  EXPECT_TRUE(refused(library,
                      "INSERT INTO play_sessions(id, game_id, profile_id, started_at) "
                      "VALUES ('s4', NULL, 'snes', 't')"));
  EXPECT_TRUE(refused(library,
                      "INSERT INTO play_sessions(id, game_id, profile_id, started_at) "
                      "VALUES ('s5', 'g2', 'snes', 't')"));
}

TEST(StoreSchema, AFailedBatchLeavesTheFileAtItsOldVersion) {
  TempLibrary library;
  // Batch E creates this table; finding it already there fails the migration after D ran.
  make_version_3(library, "CREATE TABLE play_sessions_next (id TEXT);");
  const auto opened = store::open_library_store(library.file());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), LauncherError::from_sqlite_error());
  EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{"3"});
  EXPECT_EQ(sql(library.file(), "SELECT name FROM sqlite_schema WHERE name='emulator_registrations'"), Rows{});
  EXPECT_EQ(sql(library.file(), "SELECT COUNT(*) FROM pragma_table_info('play_sessions')"), Rows{"6"});
}

TEST(StoreSchema, NewerOrUnreadableVersionIsRefusedAndLeftAlone) {
  const struct {
    const char* version;
    const char* code;
  } cases[] = {{"7", codes::DATABASE_VERSION}, {"-1", codes::DATABASE_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempLibrary library;
    std::filesystem::create_directories(library.file().parent_path());
    sql(library.file(), std::string("CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA user_version=") + c.version);
    const auto opened = store::open_library_store(library.file());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{c.version});
    EXPECT_EQ(sql(library.file(), "SELECT name FROM sqlite_schema"), Rows{"t"});
  }
}

TEST(StoreSchema, ForeignKeysRefuseRowsForUnknownGames) {
  TempLibrary library;
  library.opened();
  const char* inserts[] = {
      "INSERT INTO favorites VALUES ('nope', 1)",
      "INSERT INTO download_jobs(id, game_id, manifest_json, status, created_at, updated_at) "
      "VALUES ('j', 'nope', '{}', 'queued', 't', 't')",
      "INSERT INTO installations VALUES ('nope', 'r', '{}', 'p', '[]', 't')",
      "INSERT INTO play_sessions(id, game_id, profile_id, started_at) VALUES ('s', 'nope', 'snes', 't')",
  };
  for (const char* insert : inserts) EXPECT_TRUE(refused(library, insert)) << insert;
}

TEST(StoreSchema, OpeningRefusesPathsSqliteCannotName) {
  TempLibrary library;
  const std::string paths[] = {
      "",
      std::string("bad\0name", 8),
      // A name that reads as a URI is taken as a path (here under a folder "file:" that does not
      // exist), never as a URI with parameters of its own.
      "file:" + (library.root() / "x.sqlite").string() + "?mode=memory",
  };
  for (const auto& path : paths) {
    EXPECT_EQ(store::open_store_connection(LibraryStore{path}).error(), LauncherError::from_sqlite_error()) << path;
  }
}

TEST(StoreSchema, AWriterWaitsForAnotherProcessHoldingTheWriteLock) {
  TempLibrary library;
  const auto store = library.opened();
  const auto game = store_fixture::game(1, "Um");
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot({game}), "2026-01-01T00:00:00Z"));

  store_fixture::LockHolder other(library, "INSERT INTO favorites VALUES ('" + game.id + "', 1);");
  Result<void> cleared;
  std::thread writer([&] { cleared = store::set_favorite(store, game.id, false); });
  // Give the writer time to meet the lock; it cannot get past it before the other process commits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  other.commit();
  writer.join();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  // The other process's row came first and the waiting write changed it.
  EXPECT_EQ(sql(library.file(), "SELECT favorite FROM favorites"), Rows{"0"});
}

}  // namespace
}  // namespace launcher
