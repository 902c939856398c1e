// Lists a download queue of 1,000 jobs (every status, one to three artifacts each, over a catalog of
// 5,000 games) through the "download_list" command body, as the page does after each state change, and
// times it against one SQL join that reads the same rows and the concurrency on one connection in the
// same run. The command reads its parts on connections of their own (the job listing, one game detail
// per job, the concurrency), so its time is then taken apart: the listing, one game detail read, a bare
// SQLite connection, a library connection (whose pragmas read the schema) and the catalog JSON of one
// game, each timed alone, all of them in the same rounds. Prints min and median of each and the peak RSS.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"
#include "bench_setup.hpp"
#include "catalog/store.hpp"
#include "commands/download_commands.hpp"
#include "queue/download_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;

constexpr int catalog_games = 5000;
constexpr int queued_jobs = 1000;
constexpr int runs = 15;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void require(bool done, const char* what) {
  if (!done) throw std::runtime_error(what);
}

std::string game_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(n * 2654435761u), n);
  return id;
}

// Game n sits on console n modulo twenty; most have a cover.
CatalogSnapshot catalog() {
  const auto& profiles = emulator::builtin_profiles();
  CatalogSnapshot snapshot{1, std::string(64, 'c'), catalog_games, {}, {}};
  for (const auto& profile : profiles) {
    snapshot.consoles.push_back(
        {profile.console_slug, "Console " + profile.console_slug, Family::nintendo, 1, "emu", 0});
  }
  for (int n = 0; n < catalog_games; ++n) {
    const std::string name = "Aventura épica " + std::to_string(n);
    CatalogGame game;
    game.id = game_id(n);
    game.name = name;
    game.search_key = store::normalize_search_text(name);
    game.console_slug = profiles[static_cast<std::size_t>(n) % profiles.size()].console_slug;
    if (n % 7 != 0) game.cover_url = "https://covers.example/" + std::to_string(n) + ".png";
    game.active = true;
    snapshot.games.push_back(std::move(game));
  }
  return snapshot;
}

// One to three archives; every third manifest leaves the sizes open.
InstallManifest manifest_for(const CatalogGame& game, int n) {
  InstallManifest manifest{1, game.id, game.console_slug, std::string(64, 'b'), {}, "game.bin", std::uint64_t{1} << 36};
  for (int a = 0; a <= n % 3; ++a) {
    const std::string name = "part" + std::to_string(a) + ".zip";
    std::optional<std::uint64_t> size;
    if (n % 3 != 2) size = std::uint64_t{1} << (20 + a + n % 8);
    manifest.artifacts.push_back(
        {"part" + std::to_string(a), "https://cdn.example/" + name, name, ArchiveFormat::zip, size, std::nullopt});
  }
  return manifest;
}

// 1,000 jobs for every fifth game, queued in one transaction, then spread over the eight statuses with
// part of their bytes downloaded.
void fill_queue(const LibraryStore& store, const CatalogSnapshot& snapshot) {
  auto connection = store::open_store_connection(store);
  require(connection && connection->execute("BEGIN IMMEDIATE"), "begin");
  for (int n = 0; n < queued_jobs; ++n) {
    require(download_store::enqueue_download(*connection, manifest_for(snapshot.games[n * 5], n)).has_value(),
            "enqueue");
  }
  require(
      connection
          ->execute("UPDATE download_jobs SET status=CASE queue_order%8 WHEN 0 THEN 'queued' WHEN 1 THEN 'downloading' "
                    "WHEN 2 THEN 'paused' WHEN 3 THEN 'verifying' WHEN 4 THEN 'installing' WHEN 5 THEN 'ready' WHEN 6 "
                    "THEN 'canceled' ELSE 'error' END, error_json=CASE queue_order%8 WHEN 7 THEN "
                    "'{\"code\":\"DOWNLOAD_CONNECTION\",\"message\":\"A conexão caiu.\"}' END")
          .has_value(),
      "statuses");
  require(
      connection->execute("UPDATE download_artifacts SET downloaded_bytes=COALESCE(total_bytes/2,12345)").has_value(),
      "progress");
  require(connection->execute("COMMIT").has_value(), "commit");
}

// The application state over the library, as setup builds it, without a download worker: the listing
// does not talk to it.
std::unique_ptr<desktop::AppState> app_state(const LibraryStore& store, const fs::path& data,
                                             runtime::BlockingPool& pool) {
  auto storage = EmulatorStorage::create(store, data, PackageTarget::windowsX64);
  require(storage.has_value(), "emulator storage");
  auto sessions = session::start_session_manager(*storage, "/bin/false", session::emulator_launch_preparation());
  auto access =
      access::CatalogAccess::create("http://127.0.0.1:9", std::make_shared<access::MemoryCredentialStore>(), pool);
  auto downloads = download::DownloadManager::with_default_policy(store, data);
  require(sessions && access && downloads, "application state");
  return std::unique_ptr<desktop::AppState>(
      new desktop::AppState{.store = store,
                            .catalog_access = *std::move(access),
                            .updates = {"1.0.0", {updates::UpdaterSetup::Absent{}}},
                            .data_dir = data,
                            .downloads = *std::move(downloads),
                            .sessions = *std::move(sessions),
                            .emulator_storage = *std::move(storage)});
}

// A list item as the reference reads it: every value as SQLite hands it out.
struct ReferenceRow {
  std::string id, game_id, status;
  std::int64_t downloaded = 0;
  std::optional<std::int64_t> total;
  std::optional<std::string> error, name, console_slug, cover_url;
  std::string added_at, updated_at;
  int concurrency = 0;
};

std::optional<std::string> column_text(sqlite3_stmt* row, int column) {
  const auto* text = sqlite3_column_text(row, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// The reference: the listing's rows, their games and the concurrency in one statement on one
// connection opened for it.
std::vector<ReferenceRow> reference_join(const fs::path& file) {
  sqlite3* db = nullptr;
  require(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "reference open");
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  require(sqlite3_prepare_v2(
              db,
              "SELECT j.id,j.game_id,j.status,SUM(a.downloaded_bytes),CASE WHEN COUNT(a.total_bytes)=COUNT(*) THEN "
              "SUM(a.total_bytes) END,j.error_json,json_extract(g.metadata_json,'$.name'),json_extract(g.metadata_json,"
              "'$.consoleSlug'),json_extract(g.metadata_json,'$.coverUrl'),j.created_at,j.updated_at,(SELECT "
              "concurrency FROM download_settings WHERE id=1) FROM download_jobs j JOIN download_artifacts a ON "
              "a.job_id=j.id JOIN catalog_games g ON g.id=j.game_id GROUP BY j.id ORDER BY "
              "j.queue_order,j.created_at,j.id",
              -1, &statement, nullptr) == SQLITE_OK,
          "reference prepare");
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> finalizer(statement, sqlite3_finalize);
  std::vector<ReferenceRow> rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    ReferenceRow row;
    row.id = column_text(statement, 0).value_or("");
    row.game_id = column_text(statement, 1).value_or("");
    row.status = column_text(statement, 2).value_or("");
    row.downloaded = sqlite3_column_int64(statement, 3);
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL) row.total = sqlite3_column_int64(statement, 4);
    row.error = column_text(statement, 5);
    row.name = column_text(statement, 6);
    row.console_slug = column_text(statement, 7);
    row.cover_url = column_text(statement, 8);
    row.added_at = column_text(statement, 9).value_or("");
    row.updated_at = column_text(statement, 10).value_or("");
    row.concurrency = sqlite3_column_int(statement, 11);
    rows.push_back(std::move(row));
  }
  require(step == SQLITE_DONE, "reference step");
  return rows;
}

// The command's answer and the reference's rows hold the same jobs, games, times and concurrency.
bool same_data(const DownloadList& list, const std::vector<ReferenceRow>& rows) {
  if (list.jobs.size() != rows.size() || rows.empty() || rows.front().concurrency != list.concurrency) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& item = list.jobs[i];
    const auto& row = rows[i];
    const bool same_total = item.job.total_bytes.has_value() == row.total.has_value() &&
                            (!row.total || static_cast<std::int64_t>(*item.job.total_bytes) == *row.total);
    const bool same = item.job.id == row.id && item.job.game_id == row.game_id &&
                      json::write(item.job.status).value_or("") == "\"" + row.status + "\"" &&
                      static_cast<std::int64_t>(item.job.downloaded_bytes) == row.downloaded && same_total &&
                      item.job.error.has_value() == row.error.has_value() && item.name == row.name &&
                      item.console_slug == row.console_slug && item.cover_url == row.cover_url &&
                      os::parse_rfc3339(row.added_at) == item.added_at &&
                      os::parse_rfc3339(row.updated_at) == item.updated_at;
    if (!same) return false;
  }
  return true;
}

// One measured piece of work: `count` calls of `work` per round.
struct Piece {
  const char* label;
  int count;
  std::function<void(int)> work;
  std::vector<double> ms{};
};

// Every piece once per round, in turns, so that a busy moment of the machine weighs on all of them
// alike; gives each piece's min and median in milliseconds per round.
std::vector<bench::Spread> measure_in_turns(std::vector<Piece>& pieces) {
  for (int round = 0; round < runs; ++round) {
    for (auto& piece : pieces) {
      const auto start = Clock::now();
      for (int i = 0; i < piece.count; ++i) piece.work(i);
      piece.ms.push_back(ms_since(start));
    }
  }
  std::vector<bench::Spread> spreads;
  for (auto& piece : pieces) spreads.push_back(bench::spread_of(piece.ms));
  return spreads;
}

// Per round, or per call when the piece makes more than one.
void print_row(const Piece& piece, const bench::Spread& ms) {
  if (piece.count == 1) {
    std::printf("  %-50s min %8.2f ms   median %8.2f ms\n", piece.label, ms.min, ms.median);
  } else {
    std::printf("  %-50s min %8.1f us   median %8.1f us\n", piece.label, ms.min * 1000 / piece.count,
                ms.median * 1000 / piece.count);
  }
}

int run(const fs::path& folder) {
  const auto store = store::open_library_store(folder / "library.sqlite");
  require(store.has_value(), "library");
  const auto snapshot = catalog();
  require(store::apply_catalog_snapshot(*store, snapshot, "2026-03-01T12:00:00Z").has_value(), "catalog");
  fill_queue(*store, snapshot);
  runtime::BlockingPool pool(2);
  const auto state = app_state(*store, folder / "data", pool);

  const auto list = commands::download_list(*state, pool);
  require(list.has_value(), "download_list");
  require(same_data(*list, reference_join(store->path)), "the command and the reference differ");
  std::vector<std::string> metadata;
  for (int n = 0; n < queued_jobs; ++n) metadata.push_back(json::write(snapshot.games[n * 5]).value());

  std::vector<Piece> pieces{
      {"download_list (the command body)", 1,
       [&](int) { require(commands::download_list(*state, pool).has_value(), "download_list"); }},
      {"reference: one SQL join on one new connection", 1,
       [&](int) { require(reference_join(store->path).size() == queued_jobs, "reference"); }},
      {"job listing (list_jobs_with_times)", 1,
       [&](int) { require(download_store::list_jobs_with_times(*store).has_value(), "listing"); }},
      {"concurrency read", 1,
       [&](int) { require(download_store::read_concurrency(*store).has_value(), "concurrency"); }},
      {"per game detail read (read_game_detail)", queued_jobs,
       [&](int i) {
         const auto& game = list->jobs[static_cast<std::size_t>(i)].job.game_id;
         require(store::read_game_detail(*store, game).has_value(), "game detail");
       }},
      {"  a bare SQLite connection opened and closed", queued_jobs,
       [&](int) {
         sqlite3* db = nullptr;
         require(sqlite3_open_v2(store->path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open");
         sqlite3_close(db);
       }},
      // Its pragmas make a new connection read and parse the whole schema before the first statement.
      {"  a library connection (open_store_connection)", queued_jobs,
       [&](int) { require(store::open_store_connection(*store).has_value(), "library connection"); }},
      {"  one game's catalog JSON read", queued_jobs,
       [&](int i) { require(json::read<CatalogGame>(metadata[static_cast<std::size_t>(i)]).has_value(), "JSON"); }},
  };
  const auto spreads = measure_in_turns(pieces);
  const auto& command = spreads[0];
  const auto& reference = spreads[1];
  const auto& details = spreads[4];
  const auto& bare_opens = spreads[5];
  const auto& opens = spreads[6];

  std::printf("download_list over %d jobs (%d games in the catalog), %d rounds\n\n", queued_jobs, catalog_games, runs);
  print_row(pieces[0], command);
  print_row(pieces[1], reference);
  std::printf("  ratio: %.1fx the reference (medians), %.1fx (minimums)\n\n", command.median / reference.median,
              command.min / reference.min);
  std::printf("where the command's time goes:\n");
  for (std::size_t i = 2; i < pieces.size(); ++i) print_row(pieces[i], spreads[i]);
  std::printf(
      "  the %d game detail reads are %.0f%% of the command's median; opening a library connection\n"
      "  is %.0f%% of each read (the schema read %.0f%%, the bare open %.0f%%)\n\n",
      queued_jobs, 100 * details.median / command.median, 100 * opens.median / details.median,
      100 * (opens.median - bare_opens.median) / details.median, 100 * bare_opens.median / details.median);
  bench::print_peak_rss();
  return 0;
}

}  // namespace

int main() {
  const auto folder = bench::make_work_dir("download-list-bench");
  if (!folder) return 1;
  int status = 1;
  try {
    status = run(*folder);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "download_list_bench: %s\n", failure.what());
  }
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
  return status;
}
