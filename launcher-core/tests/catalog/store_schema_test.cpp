/*
 * Checks what opening a library does to the file on disk: creating it, bringing older schemas up
 * to version 6, refusing versions it cannot handle, setting file modes and waiting for locks. The
 * older files are built from SQL scripts that are joined one after the other, then opened through
 * the store and read back with plain SQL. Rows come back as text with their columns joined by "|"
 * and NULL spelled out. The last test needs a second writer and a replaced SQLite sleep function
 * to know when a thread is really waiting.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/store.hpp"
#include "support/file_modes.hpp"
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

// The folder is made first because SQLite creates a missing file but not a missing folder. The
// extra SQL runs after the schema and its rows, so it can refer to them.
void make_version_3(const TempLibrary& library, const std::string& extra = "") {
  std::filesystem::create_directories(library.file().parent_path());
  sql(library.file(), version_3_schema + extra);
}

// Earlier versions, as this system wrote them (constraints left out). Each adds to the one before; the rows
// are what later steps carry over or change.
constexpr const char version_1[] = R"sql(
CREATE TABLE catalog_consoles (slug TEXT PRIMARY KEY, family TEXT NOT NULL, definition_json TEXT NOT NULL);
CREATE TABLE catalog_games (id TEXT PRIMARY KEY, console_slug TEXT NOT NULL REFERENCES catalog_consoles(slug),
  search_key TEXT NOT NULL, reported_size_bytes INTEGER, has_source_url INTEGER NOT NULL,
  active INTEGER NOT NULL, metadata_json TEXT NOT NULL);
CREATE INDEX games_console_search ON catalog_games(console_slug, search_key, id);
CREATE INDEX games_active_search ON catalog_games(active, search_key, id);
CREATE TABLE favorites (game_id TEXT PRIMARY KEY REFERENCES catalog_games(id), favorite INTEGER NOT NULL);
CREATE TABLE catalog_meta (id INTEGER PRIMARY KEY, revision TEXT, synced_at TEXT);
INSERT INTO catalog_meta VALUES (1, 'r1', '2026-01-01T00:00:00Z');
INSERT INTO catalog_consoles VALUES ('snes', 'nintendo', '{}');
INSERT INTO catalog_games VALUES ('g1', 'snes', 'a', NULL, 0, 1, '{}'), ('g2', 'snes', 'b', NULL, 0, 1, '{}');
INSERT INTO favorites VALUES ('g1', 1);
PRAGMA user_version=1;
)sql";
// Runs after the version 1 script and refers to its games g1 and g2. The job inserted first, j-b,
// has the later date, so numbering by insertion or by id alone can be told from numbering by time
// only together with the version 3 data. The concurrency of 3 differs from the 2 of a new library,
// which shows whether a migration keeps the stored setting.
constexpr const char to_version_2[] = R"sql(
CREATE TABLE download_jobs (id TEXT PRIMARY KEY, game_id TEXT NOT NULL REFERENCES catalog_games(id),
  manifest_json TEXT NOT NULL, status TEXT NOT NULL, error_json TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE UNIQUE INDEX one_active_download_per_game ON download_jobs(game_id) WHERE status NOT IN ('ready','canceled');
CREATE TABLE download_artifacts (job_id TEXT NOT NULL REFERENCES download_jobs(id), id TEXT NOT NULL,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER, etag TEXT, last_modified TEXT, sha256 TEXT,
  PRIMARY KEY (job_id, id));
CREATE TABLE installations (game_id TEXT PRIMARY KEY REFERENCES catalog_games(id), revision TEXT NOT NULL,
  manifest_json TEXT NOT NULL, relative_path TEXT NOT NULL, files_json TEXT NOT NULL, installed_at TEXT NOT NULL);
CREATE TABLE play_sessions (id TEXT PRIMARY KEY, game_id TEXT NOT NULL REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, exit_code INTEGER);
CREATE TABLE download_settings (id INTEGER PRIMARY KEY, concurrency INTEGER NOT NULL);
INSERT INTO download_settings VALUES (1, 3);
INSERT INTO download_jobs VALUES ('j-b', 'g1', '{}', 'ready', NULL, '2026-01-02T00:00:00Z', 't'),
  ('j-a', 'g2', '{}', 'queued', NULL, '2026-01-01T00:00:00Z', 't');
INSERT INTO download_artifacts VALUES ('j-a', 'rom', 10, 20, '"e"', NULL, NULL);
INSERT INTO play_sessions VALUES ('s1', 'g1', 'snes', '2026-01-01T10:00:00+00:00', '2026-01-01T11:00:00+00:00', 0);
PRAGMA user_version=2;
)sql";
// The added columns have defaults, and the updates then change the old rows to other values
// ("exited", a resolved address, 1). A later step that dropped these values would fall back to the
// defaults and be noticed.
constexpr const char to_version_4[] = R"sql(
ALTER TABLE download_artifacts ADD COLUMN resolved_url TEXT;
ALTER TABLE download_artifacts ADD COLUMN last_modified_is_strong INTEGER NOT NULL DEFAULT 0;
CREATE TABLE emulator_registrations (profile_id TEXT PRIMARY KEY, registration_json TEXT NOT NULL);
ALTER TABLE play_sessions ADD COLUMN exit_signal INTEGER;
ALTER TABLE play_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'interrupted';
ALTER TABLE play_sessions ADD COLUMN log_path TEXT;
ALTER TABLE play_sessions ADD COLUMN error_json TEXT;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
UPDATE play_sessions SET status='exited';
UPDATE download_artifacts SET resolved_url='https://mirror.example/rom', last_modified_is_strong=1;
INSERT INTO emulator_registrations VALUES ('snes', '{}');
PRAGMA user_version=4;
)sql";
// game_id loses its NOT NULL by copying the rows into a new table that takes the old name. The
// purpose column is left out of the copy, so old sessions become "game". Dropping the old table
// also drops its index, which is why the index is created again at the end. The new row s2 uses
// the freed column: it has no game.
constexpr const char to_version_5[] = R"sql(
CREATE TABLE play_sessions_next (id TEXT PRIMARY KEY, game_id TEXT REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, exit_code INTEGER, exit_signal INTEGER,
  status TEXT NOT NULL DEFAULT 'interrupted', log_path TEXT, error_json TEXT, purpose TEXT NOT NULL DEFAULT 'game');
INSERT INTO play_sessions_next(id, game_id, profile_id, started_at, ended_at, exit_code, exit_signal, status,
  log_path, error_json) SELECT id, game_id, profile_id, started_at, ended_at, exit_code, exit_signal, status,
  log_path, error_json FROM play_sessions;
DROP TABLE play_sessions;
ALTER TABLE play_sessions_next RENAME TO play_sessions;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
INSERT INTO play_sessions(id, game_id, profile_id, started_at, purpose)
  VALUES ('s2', NULL, 'snes', '2026-01-03T10:00:00+00:00', 'configuration');
PRAGMA user_version=5;
)sql";

// Every table's columns (name, type, not null, default, key) and every index, by name.
Rows shape_of(const TempLibrary& library) {
  // Columns are listed by their position, so a migration that ends with the same columns in
  // another order counts as a different shape. The comparison with a new file therefore also
  // protects inserts that name no columns.
  auto shape = sql(library.file(),
                   "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_schema m "
                   "JOIN pragma_table_info(m.name) p WHERE m.type='table' ORDER BY m.name, p.cid");
  // Indexes are compared by name only; a change in an index's columns or condition does not show
  // here.
  const auto indexes = sql(library.file(), "SELECT name FROM sqlite_schema WHERE type='index' ORDER BY name");
  shape.insert(shape.end(), indexes.begin(), indexes.end());
  return shape;
}

// The failure comes back from the helper as a first row that begins with "error". Which error it
// was is not looked at, so the statement must have no other mistake in it.
bool refused(const TempLibrary& library, const char* statement) {
  return sql(library.file(), statement, true).front().starts_with("error");
}

// Opening creates the folder as well as the file. The single rows of catalog_meta and
// download_settings must exist from the start: the first with no revision or sync time, the second
// with a concurrency of 2.
TEST(StoreSchema, NewFileInMissingFolderEndsAtCurrentVersionWithItsRows) {
  TempLibrary library;
  library.opened();
  EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{"6"});
  EXPECT_EQ(sql(library.file(), "PRAGMA journal_mode"), Rows{"wal"});
  EXPECT_EQ(sql(library.file(), "SELECT * FROM catalog_meta"), Rows{"1|NULL|NULL"});
  EXPECT_EQ(sql(library.file(), "SELECT * FROM download_settings"), Rows{"1|2"});

  // A second open of a current file changes nothing.
  const auto schema = sql(library.file(), "SELECT sql FROM sqlite_schema ORDER BY name");
  // The schema text and the metadata row are compared before and after, so a second open may
  // neither build a table again nor insert the row twice.
  library.opened();
  EXPECT_EQ(sql(library.file(), "SELECT sql FROM sqlite_schema ORDER BY name"), schema);
  EXPECT_EQ(sql(library.file(), "SELECT * FROM catalog_meta"), Rows{"1|NULL|NULL"});
}

// The library holds play history, installations and emulator paths: under umask 0 it and its folders
// are still the user's alone; a data folder that was already there keeps the mode the user gave it.
TEST(StoreSchema, ANewLibraryAndItsFoldersArePrivateWhateverTheUmask) {
  using file_modes::mode_of;
  // A umask of 0 removes no permission bits, so private modes can only come from the code that
  // creates the files and folders.
  const file_modes::ScopedUmask permissive(0);
  TempLibrary library;
  const auto store = library.opened();
  // The log and shared-memory files are checked too: recent changes can sit in the log before they
  // reach the main file, so it needs the same protection.
  for (const auto* name : {"library.sqlite", "library.sqlite-wal", "library.sqlite-shm"}) {
    EXPECT_EQ(mode_of(library.file().parent_path() / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(library.file().parent_path()), 0700u);

  // The second half has the folder in place beforehand with mode 0750. The database inside still
  // becomes 0600, but the folder must not be tightened to 0700.
  const auto existing = library.root() / "existing";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0750);
  ASSERT_TRUE(store::open_library_store(existing / "library.sqlite"));
  EXPECT_EQ(mode_of(existing), 0750u);
  EXPECT_EQ(mode_of(existing / "library.sqlite"), 0600u);
}

// A library that others could read, with the log and index files SQLite gave its mode (left by a run that
// ended without closing them), becomes the user's alone when it is opened; its folder keeps its mode.
TEST(StoreSchema, AnExistingLibraryOpenToOthersBecomesTheUsersAlone) {
  using file_modes::mode_of;
  TempLibrary library;
  // Creates the library normally; its modes are then loosened by hand to stand for an older file.
  library.opened();
  const auto folder = library.file().parent_path();
  ::chmod(folder.c_str(), 0755);
  for (const auto* name : {"library.sqlite", "library.sqlite-wal", "library.sqlite-shm"}) {
    // Appending creates a side file that is absent and leaves the content of one that exists
    // untouched, so the mode change below has a file to work on in both cases.
    std::ofstream(folder / name, std::ios::app).flush();
    ::chmod((folder / name).c_str(), 0644);
  }
  // The second open has to repair all three files, not just the one whose path it is given.
  ASSERT_TRUE(store::open_library_store(library.file()));
  for (const auto* name : {"library.sqlite", "library.sqlite-wal", "library.sqlite-shm"}) {
    EXPECT_EQ(mode_of(folder / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(folder), 0755u);
}

// Starts from a file with two sessions and three jobs. The session s2 has no end time and must
// keep it that way: the migration adds a status but does not invent an end.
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
  // The purpose is left out and defaults to "game", and a game session without a game is refused.
  // The same NULL was accepted just above for a configuration session.
  EXPECT_TRUE(refused(library,
                      "INSERT INTO play_sessions(id, game_id, profile_id, started_at) "
                      "VALUES ('s4', NULL, 'snes', 't')"));
  // Session s2 of game g2 is still unfinished after the migration, so a second unfinished one for
  // that game breaks the unique index.
  EXPECT_TRUE(refused(library,
                      "INSERT INTO play_sessions(id, game_id, profile_id, started_at) "
                      "VALUES ('s5', 'g2', 'snes', 't')"));
}

TEST(StoreSchema, EveryEarlierVersionMigratesToTheCurrentShapeAndKeepsItsRows) {
  // A library created from nothing gives the reference shape, so the expected columns and indexes
  // need no copy here that would have to follow later schema changes.
  TempLibrary fresh;
  fresh.opened();
  const auto current = shape_of(fresh);
  // A script is the sum of the steps up to its version. The cases start from versions 1, 2, 4 and
  // 5; version 3 has a test of its own above.
  const std::string v2 = std::string(version_1) + to_version_2;
  const std::string v4 = v2 + to_version_4;
  // Expected values differ by starting point. From version 2 the session gets the default status
  // "interrupted", while from version 4 the stored "exited" has to survive. From version 1 there
  // was no settings table, so the concurrency is the 2 of a new library; later versions keep their
  // stored 3.
  const struct {
    std::string schema;
    Rows sessions;   // id|game|status|purpose
    Rows artifacts;  // job|id|downloaded|resolved|strong
    const char* concurrency;
  } cases[] = {
      {version_1, {}, {}, "2"},
      {v2, {"s1|g1|interrupted|game"}, {"j-a|rom|10|NULL|0"}, "3"},
      {v4, {"s1|g1|exited|game"}, {"j-a|rom|10|https://mirror.example/rom|1"}, "3"},
      {v4 + to_version_5,
       {"s1|g1|exited|game", "s2|NULL|interrupted|configuration"},
       {"j-a|rom|10|https://mirror.example/rom|1"},
       "3"},
  };
  for (const auto& c : cases) {
    // A new library for each case, because a migrated file cannot serve as an old one again.
    TempLibrary library;
    std::filesystem::create_directories(library.file().parent_path());
    sql(library.file(), c.schema);
    // The version is read before opening, since opening changes it to 6.
    SCOPED_TRACE("from version " + sql(library.file(), "PRAGMA user_version").at(0));
    library.opened();
    EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{"6"});
    EXPECT_EQ(shape_of(library), current);
    // These rows exist since version 1, so the expected values are the same for the four cases.
    EXPECT_EQ(sql(library.file(), "SELECT * FROM catalog_meta"), Rows{"1|r1|2026-01-01T00:00:00Z"});
    EXPECT_EQ(sql(library.file(), "SELECT * FROM favorites"), Rows{"g1|1"});
    EXPECT_EQ(sql(library.file(), "SELECT concurrency FROM download_settings"), Rows{c.concurrency});
    EXPECT_EQ(sql(library.file(), "SELECT id, game_id, status, purpose FROM play_sessions ORDER BY id"), c.sessions);
    EXPECT_EQ(sql(library.file(),
                  "SELECT job_id, id, downloaded_bytes, resolved_url, last_modified_is_strong FROM download_artifacts"),
              c.artifacts);
    // The jobs come from the same script as the first session, so the case without sessions has no
    // jobs to number. In the others j-a is a day older than j-b and gets number 1.
    if (!c.sessions.empty()) {
      EXPECT_EQ(sql(library.file(), "SELECT id, queue_order FROM download_jobs ORDER BY queue_order"),
                (Rows{"j-a|1", "j-b|2"}));
    }
  }
}

// The steps of a migration succeed or fail together. A file left halfway would carry a version
// number that does not describe its tables, and the next open would start from the wrong step.
TEST(StoreSchema, AFailedBatchLeavesTheFileAtItsOldVersion) {
  TempLibrary library;
  // Batch E creates this table; finding it already there fails the migration after D ran.
  make_version_3(library, "CREATE TABLE play_sessions_next (id TEXT);");
  const auto opened = store::open_library_store(library.file());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), LauncherError::from_sqlite_error());
  // Three traces show that nothing stayed behind: the version is still 3, the table added by the
  // earlier batch is gone, and play_sessions has its six original columns.
  EXPECT_EQ(sql(library.file(), "PRAGMA user_version"), Rows{"3"});
  EXPECT_EQ(sql(library.file(), "SELECT name FROM sqlite_schema WHERE name='emulator_registrations'"), Rows{});
  EXPECT_EQ(sql(library.file(), "SELECT COUNT(*) FROM pragma_table_info('play_sessions')"), Rows{"6"});
}

TEST(StoreSchema, NewerOrUnreadableVersionIsRefusedAndLeftAlone) {
  // Version 7 is one above the current 6 and gets an error code of its own; a negative version is
  // reported as a general database error.
  const struct {
    const char* version;
    const char* code;
  } cases[] = {{"7", codes::DATABASE_VERSION}, {"-1", codes::DATABASE_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempLibrary library;
    std::filesystem::create_directories(library.file().parent_path());
    // The table and its row stand for content this program does not know. After the refusal the
    // version and the table list must be as they were, so the check comes before anything is
    // created.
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
  // A new library has no games, so the id "nope" refers to nothing. These texts must follow the
  // schema when it changes: an insert that fails for another reason, such as a wrong number of
  // values, would pass the check without testing the reference.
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
  // The length 8 is given because the text contains a NUL; without it the string would end at
  // "bad". A path handed to SQLite as a C string would be cut at the same place and open another
  // file.
  const std::string paths[] = {
      "",
      std::string("bad\0name", 8),
      // A name that reads as a URI is taken as a path (here under a folder "file:" that does not
      // exist), never as a URI with parameters of its own.
      "file:" + (library.root() / "x.sqlite").string() + "?mode=memory",
  };
  for (const auto& path : paths) {
    // The connection is opened directly, without the store's own opening step, so the refusal is
    // checked at the lowest of the two entry points.
    EXPECT_EQ(store::open_store_connection(LibraryStore{path}).error(), LauncherError::from_sqlite_error()) << path;
  }
}

// While it lives, the connections opened in this process use a copy of the default file-system layer whose
// sleep (what a busy handler does between two attempts at a lock) is reported first.
class BusyWatch {
 public:
  // Order matters here. The default layer is looked up before the copy is registered; otherwise
  // base_ would be the copy and its sleep would call itself without end. The watcher is also
  // published before connections can use the copy, so their first wait is reported.
  BusyWatch() {
    base_ = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs watching = *base_;  // outlives every connection that may still use it
    watching.zName = "busy-watch";
    watching.xSleep = &BusyWatch::sleep;
    current_ = this;
    // The 1 makes the copy the default, so connections that name no layer use it without knowing
    // about the test.
    sqlite3_vfs_register(&watching, 1);
  }
  // The old default returns first, so new connections no longer get the copy. Clearing current_
  // then makes the sleep function of connections still open skip the report and just sleep.
  ~BusyWatch() {
    sqlite3_vfs_register(base_, 1);
    current_ = nullptr;
  }

  // Returns true at once if a sleep has already happened, so a wait that starts before this call
  // is not missed. False means the limit passed without one.
  bool wait_for_a_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return slept_.wait_for(lock, limit, [&] { return has_slept_; });
  }

 private:
  // SQLite calls this through a plain function pointer that carries no object, so the watcher is
  // found through current_, which is loaded once and then used from the local copy.
  static int sleep(sqlite3_vfs*, int microseconds) {
    if (BusyWatch* watch = current_) {
      const std::lock_guard lock(watch->mutex_);
      watch->has_slept_ = true;
      watch->slept_.notify_all();
    }
    // The real sleep still happens, with the mutex already released. The original layer is passed
    // as the argument, not the copy SQLite called with.
    return base_->xSleep(base_, microseconds);
  }

  static inline sqlite3_vfs* base_ = nullptr;
  // Atomic because the sleep function reads it on the writer's thread while the test's thread sets
  // and clears it.
  static inline std::atomic<BusyWatch*> current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable slept_;
  // Written and read with mutex_ held. It stays true after the first sleep.
  bool has_slept_ = false;
};

// Shows that a writer meeting a lock waits and then succeeds. Watching for the sleep replaces a
// fixed delay, which could be too short to prove that the writer had reached the lock.
TEST(StoreSchema, AWriterWaitsForAnotherProcessHoldingTheWriteLock) {
  TempLibrary library;
  const auto store = library.opened();
  const auto game = store_fixture::game(1, "Um");
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot({game}), "2026-01-01T00:00:00Z"));

  // Holds the write lock with an insert that is not yet committed, so until the commit below the
  // writer can neither change the table nor see the row.
  store_fixture::LockHolder other(library, "INSERT INTO favorites VALUES ('" + game.id + "', 1);");
  // Must exist before the writer starts, because a connection takes its file-system layer when it
  // is opened.
  BusyWatch busy;
  Result<void> cleared;
  // The result is written on this thread and read only after the join. The check between start and
  // join is an EXPECT for a reason: an ASSERT would leave the test with the thread still joinable,
  // and destroying such a thread ends the program.
  std::thread writer([&] { cleared = store::set_favorite(store, game.id, false); });
  // The writer has met the lock once its busy handler waits; it cannot get past it before the commit.
  EXPECT_TRUE(busy.wait_for_a_wait(std::chrono::seconds(4)));
  // Runs even if the wait above timed out, so the writer is released and the join cannot hang on
  // the lock.
  other.commit();
  writer.join();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  // The other process's row came first and the waiting write changed it.
  EXPECT_EQ(sql(library.file(), "SELECT favorite FROM favorites"), Rows{"0"});
}

}  // namespace
}  // namespace launcher
