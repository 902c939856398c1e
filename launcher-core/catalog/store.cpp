// Connections to the library and its schema. Each batch below moves the schema one step; a file is
// entered at the first step its version lacks and runs every later one, all in one transaction.
#include "catalog/store.hpp"

#include "catalog/store_internal.hpp"
#include "os/managed_path.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace launcher::store {

namespace {

// The catalog.
constexpr const char batch_a[] = R"sql(
CREATE TABLE catalog_consoles (
  slug TEXT PRIMARY KEY,
  family TEXT NOT NULL,
  definition_json TEXT NOT NULL
);
CREATE TABLE catalog_games (
  id TEXT PRIMARY KEY,
  console_slug TEXT NOT NULL REFERENCES catalog_consoles(slug),
  search_key TEXT NOT NULL,
  reported_size_bytes INTEGER,
  has_source_url INTEGER NOT NULL,
  active INTEGER NOT NULL,
  metadata_json TEXT NOT NULL
);
CREATE INDEX games_console_search ON catalog_games(console_slug, search_key, id);
CREATE INDEX games_active_search ON catalog_games(active, search_key, id);
CREATE TABLE favorites (
  game_id TEXT PRIMARY KEY REFERENCES catalog_games(id),
  favorite INTEGER NOT NULL CHECK(favorite IN (0, 1))
);
CREATE TABLE catalog_meta (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  revision TEXT,
  synced_at TEXT
);
INSERT INTO catalog_meta(id, revision, synced_at) VALUES (1, NULL, NULL);
)sql";

// Downloads, installations and the first form of play sessions.
constexpr const char batch_b[] = R"sql(
CREATE TABLE download_jobs (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL REFERENCES catalog_games(id),
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued','downloading','paused','verifying','installing','ready','canceled','error')),
  error_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK((status = 'error' AND error_json IS NOT NULL) OR (status != 'error' AND error_json IS NULL))
);
CREATE UNIQUE INDEX one_active_download_per_game ON download_jobs(game_id)
  WHERE status NOT IN ('ready','canceled');
CREATE TABLE download_artifacts (
  job_id TEXT NOT NULL REFERENCES download_jobs(id),
  id TEXT NOT NULL,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(downloaded_bytes >= 0),
  total_bytes INTEGER CHECK(total_bytes > 0),
  etag TEXT,
  last_modified TEXT,
  sha256 TEXT,
  PRIMARY KEY (job_id, id),
  CHECK(total_bytes IS NULL OR downloaded_bytes <= total_bytes)
);
CREATE TABLE installations (
  game_id TEXT PRIMARY KEY REFERENCES catalog_games(id),
  revision TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  files_json TEXT NOT NULL,
  installed_at TEXT NOT NULL
);
CREATE TABLE play_sessions (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  exit_code INTEGER
);
CREATE TABLE download_settings (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  concurrency INTEGER NOT NULL CHECK(concurrency BETWEEN 1 AND 5)
);
INSERT INTO download_settings(id, concurrency) VALUES (1, 2);
)sql";

// Resumed transfers remember where they were redirected and how strong their date validator is.
constexpr const char batch_c[] = R"sql(
ALTER TABLE download_artifacts ADD COLUMN resolved_url TEXT;
ALTER TABLE download_artifacts ADD COLUMN last_modified_is_strong INTEGER NOT NULL DEFAULT 0
  CHECK(last_modified_is_strong IN (0,1));
)sql";

// Emulator registrations; sessions learn how they ended. Sessions already stored read as interrupted.
constexpr const char batch_d[] = R"sql(
CREATE TABLE emulator_registrations (
  profile_id TEXT PRIMARY KEY,
  registration_json TEXT NOT NULL
);
ALTER TABLE play_sessions ADD COLUMN exit_signal INTEGER;
ALTER TABLE play_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'interrupted';
ALTER TABLE play_sessions ADD COLUMN log_path TEXT;
ALTER TABLE play_sessions ADD COLUMN error_json TEXT;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
)sql";

// Configuration sessions have no game: the table is rebuilt, since a column's NOT NULL cannot be dropped.
constexpr const char batch_e[] = R"sql(
CREATE TABLE play_sessions_next (
  id TEXT PRIMARY KEY,
  game_id TEXT REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  exit_code INTEGER,
  exit_signal INTEGER,
  status TEXT NOT NULL DEFAULT 'interrupted',
  log_path TEXT,
  error_json TEXT,
  purpose TEXT NOT NULL DEFAULT 'game',
  CHECK((purpose = 'game' AND game_id IS NOT NULL) OR (purpose = 'configuration' AND game_id IS NULL))
);
INSERT INTO play_sessions_next(id, game_id, profile_id, started_at, ended_at, exit_code, exit_signal, status,
                               log_path, error_json)
  SELECT id, game_id, profile_id, started_at, ended_at, exit_code, exit_signal, status, log_path, error_json
  FROM play_sessions;
DROP TABLE play_sessions;
ALTER TABLE play_sessions_next RENAME TO play_sessions;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
)sql";

constexpr const char batch_f[] = R"sql(
-- A ordem da fila pode ser mudada pelo usuário ("baixar primeiro", subir, descer);
-- os downloads existentes mantêm a ordem em que entraram na fila.
ALTER TABLE download_jobs ADD COLUMN queue_order INTEGER NOT NULL DEFAULT 0;
UPDATE download_jobs SET queue_order = (
  SELECT COUNT(*) FROM download_jobs AS earlier
  WHERE earlier.created_at < download_jobs.created_at
     OR (earlier.created_at = download_jobs.created_at AND earlier.id <= download_jobs.id)
);
)sql";

// Indexes the catalog queries read instead of the games table: each holds the columns the filters test, so
// a count is one pass over a small index and a page in name or size order is a walk that stops at the
// page's end. They hold nothing of their own: any library gets them when it is opened, and a catalog
// apply drops and builds them again, which costs less than keeping them in order row by row.
constexpr const char catalog_indexes[] = R"sql(
CREATE INDEX IF NOT EXISTS games_console_counts
  ON catalog_games(console_slug, active, has_source_url, reported_size_bytes, search_key, id);
CREATE INDEX IF NOT EXISTS games_name_ascending
  ON catalog_games(search_key, id, active, console_slug, reported_size_bytes);
CREATE INDEX IF NOT EXISTS games_name_descending
  ON catalog_games(search_key DESC, id, active, console_slug, reported_size_bytes);
CREATE INDEX IF NOT EXISTS games_size_descending
  ON catalog_games(reported_size_bytes IS NULL, reported_size_bytes DESC, search_key, id, active, console_slug);
CREATE INDEX IF NOT EXISTS games_size_ascending
  ON catalog_games(reported_size_bytes IS NULL, reported_size_bytes, search_key, id, active, console_slug);
)sql";

constexpr const char drop_catalog_indexes[] = R"sql(
DROP INDEX IF EXISTS games_console_counts;
DROP INDEX IF EXISTS games_name_ascending;
DROP INDEX IF EXISTS games_name_descending;
DROP INDEX IF EXISTS games_size_descending;
DROP INDEX IF EXISTS games_size_ascending;
)sql";

struct Step {
  std::uint32_t up_to_version;  // files at this version or older need the step
  const char* batch;
  const char* set_version;  // null: a later step sets the version
};

constexpr std::array<Step, 6> steps{{
    {0, batch_a, nullptr},
    {1, batch_b, nullptr},
    {2, batch_c, "PRAGMA user_version=3"},
    {3, batch_d, "PRAGMA user_version=4"},
    {4, batch_e, "PRAGMA user_version=5"},
    {5, batch_f, "PRAGMA user_version=6"},
}};

Result<void> migrate(sqlite::Connection& connection, std::uint32_t version) {
  for (const Step& step : steps) {
    if (version > step.up_to_version) continue;
    if (auto done = connection.execute(step.batch); !done) return done;
    if (step.set_version == nullptr) continue;
    if (auto done = connection.execute(step.set_version); !done) return done;
  }
  return {};
}

Result<void> create_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  return managed_path::create_private_folders(parent);
}

// Puts the connection, or none, into the process's one idle slot; the connection it held before closes.
void keep_idle(std::optional<sqlite::Connection> connection) {
  static std::mutex mutex;
  static std::optional<sqlite::Connection> idle;
  std::optional<sqlite::Connection> previous;
  const std::lock_guard lock(mutex);
  previous = std::exchange(idle, std::move(connection));
}

}  // namespace

Result<void> drop_catalog_indexes_for_apply(sqlite::Connection& connection) {
  return connection.execute(drop_catalog_indexes);
}

Result<void> create_catalog_indexes(sqlite::Connection& connection) { return connection.execute(catalog_indexes); }

Result<sqlite::Connection> open_store_connection(const LibraryStore& store, Durability durability) {
  auto connection = sqlite::Connection::open(store.path, {.statement_cache = 16, .busy_timeout_ms = 5000});
  if (!connection) return connection;
  const char* sync = durability == Durability::normal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
  if (auto set = connection->execute(sync); !set) return std::unexpected(set.error());
  return connection;
}

Result<std::uint32_t> read_user_version(sqlite::Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row || !*row) return std::unexpected(LauncherError::from_sqlite_error(row));
  const auto version = statement->integer(0);
  if (!version || !std::in_range<std::uint32_t>(*version)) return std::unexpected(LauncherError::from_sqlite_error());
  return static_cast<std::uint32_t>(*version);
}

Result<LibraryStore> open_library_store(const std::filesystem::path& path) {
  if (auto made = create_parent(path); !made) return std::unexpected(made.error());
  // A library that others may read (made by other means, or by an older build) becomes the user's alone,
  // with the log and index files that SQLite made with its mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto made = managed_path::make_private(path.native() + suffix); !made) return std::unexpected(made.error());
  }
  LibraryStore store{path};
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  if (auto wal = connection->execute("PRAGMA journal_mode=WAL"); !wal) return std::unexpected(wal.error());

  auto transaction = sqlite::Transaction::begin_immediate(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  const auto version = read_user_version(*connection);
  if (!version) return std::unexpected(version.error());
  if (*version > current_schema_version) {
    return fail(codes::DATABASE_VERSION, "Esta biblioteca foi criada por uma versão mais nova do aplicativo.");
  }
  if (auto migrated = migrate(*connection, *version); !migrated) return std::unexpected(migrated.error());
  if (auto indexed = create_catalog_indexes(*connection); !indexed) return std::unexpected(indexed.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  keep_idle(std::move(*connection));
  return store;
}

void close_idle_connection() { keep_idle(std::nullopt); }

}  // namespace launcher::store
