/*
 * Checks the stored download queue: which status changes are allowed, how jobs are queued, listed,
 * moved, replaced and removed, and what progress and settings are accepted. Each test works on its
 * own library, reaches a starting state through real calls or by forcing a status, and then reads
 * the result through the store or with plain SQL. Forcing skips the transition rules, which is how
 * any status can be set up directly. Refusals are checked twice over in many tests: by error code,
 * and by rows that have not changed.
 */
#include "queue/download_store.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/uuid.hpp"
#include "queue/download_store_internal.hpp"
#include "support/download_fixture.hpp"

namespace launcher {
namespace {

using download_fixture::ArtifactSpec;
using download_fixture::game_a;
using download_fixture::game_b;
using download_fixture::game_withdrawn;
using download_fixture::Library;
using download_fixture::manifest;
using download_fixture::Rows;

// The order has to match the numbering of DownloadStatus, because the transition test turns an
// index into this list into a status with a cast.
constexpr std::array<const char*, 8> kStatuses = {"queued",     "downloading", "paused",   "verifying",
                                                  "installing", "ready",       "canceled", "error"};

// A reason to go with the error status, which cannot be entered without one.
const LauncherError kReason{"DOWNLOAD_CONNECTION", "A transferência foi interrompida."};

// Gives "ok" for success, so tables can hold expected successes and failures in one column.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error().code; }

// Reduces a listing to its order, which is what the queue tests compare.
std::vector<std::string> ids_of(const std::vector<DownloadJob>& jobs) {
  std::vector<std::string> ids;
  for (const auto& job : jobs) ids.push_back(job.id);
  return ids;
}

TEST(DownloadTransitions, EveryPairOfStatusesFollowsTheStateTable) {
  // Rows: the current status; columns: the target, in the order of kStatuses.
  constexpr std::array<const char*, 8> table = {
      ".yy...yy",  // queued
      "..yy..yy",  // downloading
      "y.....y.",  // paused
      "..y.y.yy",  // verifying
      "..y..yyy",  // installing
      "........",  // ready
      "........",  // canceled
      "y.....y.",  // error
  };
  // One job serves all 64 pairs: its status is forced anew before each try, so the outcome of one
  // pair does not affect the next. No status leads to itself, and nothing leaves `ready` or
  // `canceled`. A paused or failed job cannot go straight to downloading; it has to be queued
  // again first.
  Library library;
  const auto job = library.enqueue(manifest(game_a));
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t to = 0; to < 8; ++to) {
      library.force_status(job.id, kStatuses[from]);
      // Read after the forcing, since a refused change must leave both the status and the error as
      // they are now.
      const std::string before = library.status_of(job.id);
      const auto target = static_cast<DownloadStatus>(to);
      const bool allowed = table[from][to] == 'y';
      EXPECT_EQ(download_store::transition_allowed(static_cast<DownloadStatus>(from), target), allowed);
      // The reason goes along only when the target is `error`. Any other pairing is refused for
      // that alone and would hide what the table says about the pair.
      const auto moved = download_store::transition_download(
          library.store(), job.id, target, target == DownloadStatus::error ? std::optional(kReason) : std::nullopt);
      const auto label = std::string(kStatuses[from]) + " -> " + kStatuses[to];
      if (allowed) {
        EXPECT_TRUE(moved) << label;
        // The status text goes on with a bar and the stored error, so only its beginning is
        // compared.
        EXPECT_EQ(library.status_of(job.id).substr(0, std::string(kStatuses[to]).size()), kStatuses[to]) << label;
      } else {
        ASSERT_FALSE(moved) << label;
        EXPECT_EQ(moved.error(), (LauncherError{"INVALID_DOWNLOAD_TRANSITION",
                                                "Esta ação não está disponível no estado atual do download."}))
            << label;
        EXPECT_EQ(library.status_of(job.id), before) << label;
      }
    }
  }
}

TEST(DownloadTransitions, TheErrorGoesWithTheErrorStatusOnly) {
  Library library;
  const auto job = library.enqueue(manifest(game_a));
  const auto& store = library.store();
  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::downloading, std::nullopt));

  // Both mismatches are refused although the table allows the two moves: an error without a
  // reason, and a pause with one.
  EXPECT_EQ(code_of(download_store::transition_download(store, job.id, DownloadStatus::error, std::nullopt)),
            "INVALID_DOWNLOAD_TRANSITION");
  EXPECT_EQ(code_of(download_store::transition_download(store, job.id, DownloadStatus::paused, kReason)),
            "INVALID_DOWNLOAD_TRANSITION");
  EXPECT_EQ(library.status_of(job.id), "downloading|NULL");

  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::error, kReason));
  EXPECT_EQ(download_store::load_job(store, job.id)->error, kReason);
  // A failed job cannot fail again, so a later error does not overwrite the one that stopped it.
  EXPECT_EQ(code_of(download_store::transition_download(store, job.id, DownloadStatus::error,
                                                        LauncherError{"DOWNLOAD_TIMEOUT", "Outra."})),
            "INVALID_DOWNLOAD_TRANSITION");
  EXPECT_EQ(download_store::load_job(store, job.id)->error, kReason) << "the first reason stays";

  // Queueing the job again clears the reason; otherwise a job waiting for its turn would still
  // show an old failure.
  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::queued, std::nullopt));
  EXPECT_EQ(library.status_of(job.id), "queued|NULL");
  EXPECT_EQ(download_store::load_job(store, job.id)->error, std::nullopt);

  EXPECT_EQ(code_of(download_store::transition_download(store, "missing", DownloadStatus::paused, std::nullopt)),
            "DOWNLOAD_NOT_FOUND");
}

TEST(DownloadTransitions, PausingKeepsProgressAndPlace) {
  Library library;
  const auto& store = library.store();
  const auto job = library.enqueue(manifest(game_a, {{"disc", 100}}));
  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::downloading, std::nullopt));
  // Includes an ETag and a resolved address, so the test also shows that what is needed to resume
  // survives the pause, not just the byte count.
  const ArtifactProgress progress{"disc", 40, 100, "\"v1\"", std::nullopt, std::nullopt, "https://mirror.example/disc",
                                  false};
  ASSERT_TRUE(download_store::record_artifact_progress(store, job.id, progress));
  // Status and `updated_at` are left out of the comparison; the place, the creation time and the
  // manifest are what a pause and a return to the queue must not alter.
  const Rows row_before = library.sql("SELECT queue_order,created_at,manifest_json FROM download_jobs");

  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::paused, std::nullopt));
  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::queued, std::nullopt));
  EXPECT_EQ(download_store::load_artifacts(store, job.id), std::vector{progress});
  EXPECT_EQ(library.sql("SELECT queue_order,created_at,manifest_json FROM download_jobs"), row_before);
  EXPECT_EQ(download_store::load_job(store, job.id)->downloaded_bytes, 40u);
}

TEST(DownloadEnqueue, NewJobsAndTheirSummaries) {
  Library library;
  const auto& store = library.store();
  // One unknown size makes the whole total unknown. A sum of the known sizes, 105, would look like
  // a real total and be wrong.
  const auto job = library.enqueue(manifest(game_a, {{"disc", 100}, {"extra", std::nullopt}, {"bonus", 5}}));
  EXPECT_EQ(job.game_id, game_a);
  EXPECT_EQ(job.status, DownloadStatus::queued);
  EXPECT_EQ(job.downloaded_bytes, 0u);
  EXPECT_EQ(job.total_bytes, std::nullopt) << "one artifact has no size yet";
  EXPECT_EQ(job.bytes_per_second, 0u);
  EXPECT_EQ(job.error, std::nullopt);
  // Parsing and printing give the same text, so the id is in canonical form.
  EXPECT_EQ(os::Uuid::parse(job.id)->to_string(), job.id);

  // The first column is SQLite's answer to the comparison: 1 means both times are equal on a new
  // job. The time itself ends in a UTC offset.
  const Rows times = library.sql("SELECT created_at=updated_at, created_at FROM download_jobs");
  EXPECT_TRUE(times[0].starts_with("1|")) << times[0];
  EXPECT_TRUE(times[0].ends_with("+00:00")) << times[0];
  // Ordered by rowid, the artifacts show that they were inserted in manifest order.
  EXPECT_EQ(library.sql("SELECT id,downloaded_bytes,total_bytes FROM download_artifacts ORDER BY rowid"),
            (Rows{"disc|0|100", "extra|0|NULL", "bonus|0|5"}));

  // Once the transfer learns the missing size, the total is known.
  ASSERT_TRUE(download_store::transition_download(store, job.id, DownloadStatus::downloading, std::nullopt));
  ASSERT_TRUE(download_store::record_artifact_progress(store, job.id,
                                                       {.id = "extra", .downloaded_bytes = 7, .total_bytes = 50}));
  // The total is now 100 + 50 + 5 = 155. The job keeps no guess of its own: both sums follow from
  // its artifacts.
  const auto known = download_store::load_job(store, job.id);
  EXPECT_EQ(known->total_bytes, 155u);
  EXPECT_EQ(known->downloaded_bytes, 7u);

  // A second game gets the next number, 2, and a known total at once, as its only artifact has a
  // size.
  const auto second = library.enqueue(manifest(game_b, {{"rom", 10}}));
  EXPECT_EQ(second.total_bytes, 10u);
  EXPECT_EQ(library.sql("SELECT queue_order FROM download_jobs ORDER BY queue_order"), (Rows{"1", "2"}));
}

TEST(DownloadEnqueue, TheSameManifestGivesTheActiveJobBackWhateverItsStatus) {
  Library library;
  const auto first = library.enqueue(manifest(game_a));
  // The statuses left out are `ready` and `canceled`, the two that end a job. A failed job still
  // counts as active, so queueing the same manifest returns it and does not restart it.
  for (const char* status : {"queued", "downloading", "paused", "verifying", "installing", "error"}) {
    library.force_status(first.id, status);
    // The whole row is compared, `updated_at` included, so even a touched time would show.
    const std::string before = library.sql("SELECT * FROM download_jobs").at(0);
    const auto again = download_store::enqueue_download_in_transaction(library.store(), manifest(game_a));
    ASSERT_TRUE(again) << status;
    EXPECT_EQ(again->id, first.id) << status;
    EXPECT_EQ(library.sql("SELECT * FROM download_jobs"), Rows{before}) << "nothing is written";
  }
}

TEST(DownloadEnqueue, RefusedManifests) {
  Library library;
  // The letter makes manifests of the same game differ: this job holds 'a', and the first case
  // below asks for 'b'.
  const auto active = library.enqueue(manifest(game_a, {{"disc", 100}}, 'a'));
  auto bad_revision = manifest(game_b);
  bad_revision.revision = "short";
  struct Case {
    const char* name;
    InstallManifest manifest;
    const char* code;
  };
  // The first case is the only one that depends on the active job. A withdrawn game and one the
  // catalog does not know are refused with the same code.
  const std::vector<Case> cases = {
      {"another manifest while a job is active", manifest(game_a, {{"disc", 100}}, 'b'), "DOWNLOAD_ALREADY_QUEUED"},
      {"a withdrawn game", manifest(game_withdrawn), "GAME_UNAVAILABLE"},
      {"a game the catalog never had", manifest("00000000-0000-4000-8000-000000000099"), "GAME_UNAVAILABLE"},
      {"another console", manifest(game_b, {{"disc", 100}}, 'a', "nes"), "MANIFEST_GAME_MISMATCH"},
      {"an invalid manifest", bad_revision, "INVALID_MANIFEST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(download_store::enqueue_download_in_transaction(library.store(), c.manifest)), c.code) << c.name;
  }
  // Only the job queued at the start is there, so none of the refusals left a row behind.
  EXPECT_EQ(library.sql("SELECT count(*) FROM download_jobs"), Rows{"1"});
  EXPECT_EQ(download_store::enqueue_download_in_transaction(library.store(), cases[0].manifest).error().message,
            "Já existe um download deste jogo com outro manifesto. Cancele o anterior antes de trocar a versão.");

  // Once the job has ended, the other manifest makes a new job, numbered after every job ever queued.
  library.force_status(active.id, "canceled");
  // The canceled job still counts for numbering: with its number at 7, the new job gets 8, so it
  // cannot land before or level with an old row.
  library.sql("UPDATE download_jobs SET queue_order=7");
  const auto next = library.enqueue(cases[0].manifest);
  EXPECT_NE(next.id, active.id);
  EXPECT_EQ(library.sql("SELECT queue_order FROM download_jobs WHERE id='" + next.id + "'"), Rows{"8"});
}

TEST(DownloadListing, QueueOrderTimesAndArtifacts) {
  Library library;
  const auto& store = library.store();
  // The ids are out of alphabetical order on purpose, so that manifest order and id order can be
  // told apart below.
  const auto a = library.enqueue(manifest(game_a, {{"zeta", 1}, {"alpha", 2}, {"mid", 3}}));
  const auto b = library.enqueue(manifest(game_b));
  // The first job moves from 1 to 5, behind the second one at 2. The listing must follow the
  // number and not the time of queueing.
  library.sql("UPDATE download_jobs SET queue_order=5 WHERE id='" + a.id + "'");
  EXPECT_EQ(ids_of(*download_store::list_jobs(store)), (std::vector{b.id, a.id}));

  const auto timed = download_store::list_jobs_with_times(store);
  ASSERT_TRUE(timed);
  ASSERT_EQ(timed->size(), 2u);
  EXPECT_EQ(timed->at(1).job.id, a.id);
  // The times are handed out exactly as stored, with no reformatting.
  EXPECT_EQ(library.sql("SELECT created_at||'|'||updated_at FROM download_jobs WHERE id='" + a.id + "'"),
            Rows{timed->at(1).created_at + "|" + timed->at(1).updated_at});

  const auto artifacts = download_store::load_artifacts(store, a.id);
  ASSERT_TRUE(artifacts);
  std::vector<std::string> names;
  for (const auto& artifact : *artifacts) names.push_back(artifact.id);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"})) << "by id, not manifest order";
  EXPECT_EQ(artifacts->at(0), (ArtifactProgress{.id = "alpha", .total_bytes = 2}));

  // The manifest comes back with its artifacts in their own order, unlike the progress rows above,
  // which are sorted by id.
  EXPECT_EQ(download_store::load_job_manifest(store, a.id), manifest(game_a, {{"zeta", 1}, {"alpha", 2}, {"mid", 3}}));
  for (const auto& result :
       {code_of(download_store::load_job(store, "nope")), code_of(download_store::load_artifacts(store, "nope")),
        code_of(download_store::load_job_manifest(store, "nope"))}) {
    EXPECT_EQ(result, "DOWNLOAD_NOT_FOUND");
  }

  // A stored text that is no longer what it should be reads as a database failure.
  library.sql("UPDATE download_jobs SET manifest_json='{}' WHERE id='" + b.id + "'");
  EXPECT_EQ(code_of(download_store::load_job_manifest(store, b.id)), "DATABASE_ERROR");
  // With CHECK constraints ignored, SQLite lets a status be written that the program does not
  // know. The one bad row then fails the whole listing, although the other job is intact.
  library.sql("PRAGMA ignore_check_constraints=1; UPDATE download_jobs SET status='lost' WHERE id='" + b.id + "'");
  EXPECT_EQ(code_of(download_store::list_jobs(store)), "DATABASE_ERROR");
}

TEST(DownloadProgress, RecordsAreCheckedBeforeTheDatabase) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string digest(64, 'a');
  // Gives the code expected from the checks; "ok" means that the record passes them.
  struct Case {
    const char* name;
    ArtifactProgress progress;
    const char* code;
  };
  // Byte counts stay below 2^53. A total may be absent, meaning unknown, but not 0, and may equal
  // the bytes received but not be lower. A date can count as strong only when it is a valid HTTP
  // date and no ETag is there. Digests are 64 lower-case hex digits, and a resolved address must
  // be https.
  const std::vector<Case> cases = {
      {"2^53 bytes", {.id = "disc", .downloaded_bytes = 1ull << 53}, "INVALID_PROGRESS"},
      {"strong with an ETag",
       {.id = "disc", .etag = "\"e\"", .last_modified = date, .last_modified_is_strong = true},
       "INVALID_PROGRESS"},
      {"strong without a date", {.id = "disc", .last_modified_is_strong = true}, "INVALID_PROGRESS"},
      {"strong with no HTTP date",
       {.id = "disc", .last_modified = "yesterday", .last_modified_is_strong = true},
       "INVALID_PROGRESS"},
      {"a total of 0", {.id = "disc", .total_bytes = 0}, "INVALID_PROGRESS"},
      {"a total of 2^53", {.id = "disc", .total_bytes = 1ull << 53}, "INVALID_PROGRESS"},
      {"a total below the bytes", {.id = "disc", .downloaded_bytes = 5, .total_bytes = 4}, "INVALID_PROGRESS"},
      {"an upper-case digest", {.id = "disc", .sha256 = std::string(64, 'A')}, "INVALID_PROGRESS"},
      {"a short digest", {.id = "disc", .sha256 = std::string(63, 'a')}, "INVALID_PROGRESS"},
      {"a plain-http mirror", {.id = "disc", .resolved_url = "http://mirror.example/disc"}, "INVALID_ARTIFACT_URL"},
      {"a strong date",
       {.id = "disc",
        .downloaded_bytes = 5,
        .total_bytes = 5,
        .last_modified = date,
        .sha256 = digest,
        .last_modified_is_strong = true},
       "ok"},
  };
  // A library path that cannot be opened: any record that got as far as the database would fail there.
  const LibraryStore unreachable{"/nonexistent/library.sqlite"};
  for (const auto& c : cases) {
    const auto result = download_store::record_artifact_progress(unreachable, "job", c.progress);
    // A record that passes ends in DATABASE_ERROR, because this library cannot be opened. Any
    // other code therefore comes from a check made before the database was touched.
    EXPECT_EQ(code_of(result), std::string(c.code) == "ok" ? "DATABASE_ERROR" : c.code) << c.name;
  }
}

TEST(DownloadProgress, OnlyDownloadingOrVerifyingJobsTakeRecords) {
  Library library;
  const auto& store = library.store();
  const auto job = library.enqueue(manifest(game_a, {{"disc", std::nullopt}, {"extra", std::nullopt}}));
  // Valid in itself, so a refusal below can only come from the status or from the ids.
  const ArtifactProgress record{.id = "disc", .downloaded_bytes = 10, .etag = "\"x\""};
  for (const char* status : {"queued", "paused", "installing", "ready", "canceled", "error"}) {
    library.force_status(job.id, status);
    EXPECT_EQ(code_of(download_store::record_artifact_progress(store, job.id, record)), "DOWNLOAD_NOT_ACTIVE")
        << status;
  }
  // Verifying takes records just as downloading does.
  library.force_status(job.id, "verifying");
  EXPECT_TRUE(download_store::record_artifact_progress(store, job.id, record));
  library.force_status(job.id, "downloading");
  // An unknown artifact, an unknown job and a job in the wrong status all give the same code.
  EXPECT_EQ(code_of(download_store::record_artifact_progress(store, job.id, {.id = "other"})), "DOWNLOAD_NOT_ACTIVE");
  EXPECT_EQ(code_of(download_store::record_artifact_progress(store, "missing", record)), "DOWNLOAD_NOT_ACTIVE");

  // Every field is replaced: what the record leaves out is cleared.
  ASSERT_TRUE(download_store::record_artifact_progress(store, job.id, {.id = "disc", .downloaded_bytes = 11}));
  EXPECT_EQ(download_store::load_artifacts(store, job.id)->at(0),
            (ArtifactProgress{.id = "disc", .downloaded_bytes = 11}));

  // A job whose sums would reach 2^53 refuses the record and keeps the row.
  const std::uint64_t half = (1ull << 52);
  ASSERT_TRUE(download_store::record_artifact_progress(store, job.id, {.id = "extra", .downloaded_bytes = half}));
  const auto too_much =
      download_store::record_artifact_progress(store, job.id, {.id = "disc", .downloaded_bytes = half});
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error(),
            (LauncherError{"INVALID_PROGRESS", "O tamanho total excede o limite suportado pela fila."}));
  // The first artifact by id is `disc`, still at the 11 bytes recorded before the refusal.
  EXPECT_EQ(download_store::load_artifacts(store, job.id)->at(0).downloaded_bytes, 11u);
}

TEST(DownloadRemoval, FinishedJobsAllOrNone) {
  Library library;
  const auto& store = library.store();
  const auto ready = library.enqueue(manifest(game_a));
  library.force_status(ready.id, "ready");
  const auto queued = library.enqueue(manifest(game_b));

  // One finished job and one still queued. The second spoils the whole call, so the first must
  // remain in the list.
  const std::vector<std::string> mixed{ready.id, queued.id};
  const auto refused = download_store::remove_download(store, mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (LauncherError{"DOWNLOAD_STILL_ACTIVE",
                           "Só downloads concluídos ou cancelados saem da lista. Cancele este antes."}));
  // A repeated id is refused as not found, and the first mention is not removed either: both jobs
  // are still counted below.
  const std::vector<std::string> twice{ready.id, ready.id};
  EXPECT_EQ(code_of(download_store::remove_download(store, twice)), "DOWNLOAD_NOT_FOUND");
  EXPECT_EQ(library.sql("SELECT count(*) FROM download_jobs"), Rows{"2"}) << "nothing was removed";

  // An empty list is a success that removes nothing.
  EXPECT_EQ(download_store::remove_download(store, {}), 0u);
  library.force_status(queued.id, "canceled");
  EXPECT_EQ(download_store::remove_download(store, mixed), 2u);
  // Artifact rows are counted along with the jobs, since rows left behind would belong to no job.
  EXPECT_EQ(library.sql("SELECT (SELECT count(*) FROM download_jobs)+(SELECT count(*) FROM download_artifacts)"),
            Rows{"0"});
}

TEST(DownloadRecovery, RunningJobsArePausedAtStart) {
  Library library;
  std::vector<std::string> ids;
  std::vector<CatalogGame> games;
  // Eight games, one for each status: a game has room for only one active job, so a single game
  // could not hold them all. They must be in the catalog before anything can be queued.
  for (int n = 10; n < 18; ++n) games.push_back(store_fixture::game(n, "Game " + std::to_string(n)));
  ASSERT_TRUE(
      store::apply_catalog_snapshot(library.store(), store_fixture::snapshot(games, 'b'), "2026-01-01T00:00:00Z"));
  for (int n = 10; n < 18; ++n) {
    const auto job = library.enqueue(manifest(store_fixture::game(n, "").id));
    // Game 10 takes the first status and game 17 the last, so `ids` runs parallel to kStatuses.
    library.force_status(job.id, kStatuses[static_cast<std::size_t>(n - 10)]);
    ids.push_back(job.id);
  }
  ASSERT_TRUE(download_store::pause_running_downloads(library.store()));
  // Downloading, verifying and installing become paused; the rest stay as they were. Only seven
  // entries are given, which leaves the eighth a null pointer. The loop therefore stops at seven,
  // and the failed job is checked separately by the start of its text.
  const std::array<const char*, 8> after = {"queued|NULL", "paused|NULL", "paused|NULL",  "paused|NULL",
                                            "paused|NULL", "ready|NULL",  "canceled|NULL"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(library.status_of(ids[i]), after[i]) << kStatuses[i];
  EXPECT_TRUE(library.status_of(ids[7]).starts_with("error|{")) << "a failed job keeps its reason";
  EXPECT_TRUE(download_store::pause_running_downloads(library.store())) << "nothing left to pause";
}

// Fills a catalog with six games and queues one job for each, so `jobs[i]` belongs to `games[i]`
// and starts with number i + 1.
class DownloadQueueOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 10; n < 16; ++n) {
      const auto game = store_fixture::game(n, "Game " + std::to_string(n));
      games.push_back(game);
    }
    ASSERT_TRUE(
        store::apply_catalog_snapshot(library.store(), store_fixture::snapshot(games, 'b'), "2026-01-01T00:00:00Z"));
    for (const auto& game : games) jobs.push_back(library.enqueue(manifest(game.id)).id);
  }
  std::vector<std::string> listed() const { return ids_of(*download_store::list_jobs(library.store())); }
  // Shows the bare numbers, duplicates included, which the listing by id does not reveal.
  Rows orders() const {
    return library.sql("SELECT queue_order FROM download_jobs ORDER BY queue_order,created_at,id");
  }

  Library library;
  std::vector<CatalogGame> games;
  std::vector<std::string> jobs;  // queue orders 1 to 6
};

TEST_F(DownloadQueueOrder, MovesAmongActiveJobs) {
  const auto& store = library.store();
  const auto& j = jobs;
  library.force_status(j[0], "downloading");
  library.force_status(j[1], "ready");  // keeps number 2

  // The position counts active jobs only. The order becomes j4, j0, j2, j3, j5, numbered 1 to 5,
  // while the finished j1 keeps its 2. It now shares that number with j0, and the job queued
  // earlier is listed first.
  ASSERT_TRUE(download_store::move_download(store, j[4], 0));
  EXPECT_EQ(listed(), (std::vector{j[4], j[0], j[1], j[2], j[3], j[5]})) << "first, before the running job";
  EXPECT_EQ(library.sql("SELECT queue_order FROM download_jobs WHERE id='" + j[1] + "'"), Rows{"2"});

  // Any position beyond the end means last. The active jobs j0, j2, j3, j5, j4 take 1 to 5, and
  // the finished one makes the number 2 appear twice.
  ASSERT_TRUE(download_store::move_download(store, j[4], 1000));
  EXPECT_EQ(listed(), (std::vector{j[0], j[1], j[2], j[3], j[5], j[4]})) << "past the end is last";
  EXPECT_EQ(orders(), (Rows{"1", "2", "2", "3", "4", "5"}));

  // The position applies after the job has been taken out. Without j0 the active jobs are j2, j3,
  // j5, j4; inserting at index 2 gives j2, j3, j0, j5, j4. The finished j1 ties with j3 at 2 and
  // is listed before it.
  ASSERT_TRUE(download_store::move_download(store, j[0], 2));
  EXPECT_EQ(listed(), (std::vector{j[2], j[1], j[3], j[0], j[5], j[4]}));

  // A finished job has no place among the active ones, so it cannot be moved, though it is still
  // listed.
  const auto refused = download_store::move_download(store, j[1], 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (LauncherError{"DOWNLOAD_NOT_IN_QUEUE", "Só downloads em andamento mudam de lugar na fila."}));
  EXPECT_EQ(code_of(download_store::move_download(store, "missing", 0)), "DOWNLOAD_NOT_FOUND");
  EXPECT_EQ(listed(), (std::vector{j[2], j[1], j[3], j[0], j[5], j[4]})) << "refusals renumber nothing";
}

// Position 3 does not exist among one active job, so it is cut to the end, which is also the
// front. The canceled jobs keep their numbers and do not push it back.
TEST_F(DownloadQueueOrder, TheOnlyActiveJobStaysFirst) {
  for (std::size_t i = 1; i < jobs.size(); ++i) library.force_status(jobs[i], "canceled");
  ASSERT_TRUE(download_store::move_download(library.store(), jobs[0], 3));
  EXPECT_EQ(library.sql("SELECT queue_order FROM download_jobs WHERE id='" + jobs[0] + "'"), Rows{"1"});
}

TEST_F(DownloadQueueOrder, RefreshKeepsOrReplacesTheJob) {
  const auto& store = library.store();
  const std::string job = jobs[2];
  // Equal to the manifest the job was queued with; `changed` is for the same game but differs in
  // content. That difference decides below between keeping the job and replacing it.
  const auto same = manifest(games[2].id);
  const auto changed = manifest(games[2].id, {{"disc", 100}}, 'b');
  const auto refused_message = "Pause o download antes de atualizar sua origem.";

  // A waiting job is refused as well as the running ones, because it might start at any moment
  // with the old source. Even the unchanged manifest is refused.
  for (const char* status : {"queued", "downloading", "verifying", "installing"}) {
    library.force_status(job, status);
    const auto refused = download_store::replace_download_source(store, job, same);
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().message, refused_message) << status;
  }
  library.force_status(job, "paused");
  // A paused job may be refreshed, but not with the manifest of another game. The message is the
  // same one, although the job is already paused.
  EXPECT_EQ(download_store::replace_download_source(store, job, manifest(games[3].id)).error().message,
            refused_message);

  // Unchanged: the same job, queued, with its progress.
  library.sql("UPDATE download_artifacts SET downloaded_bytes=30 WHERE job_id='" + job + "'");
  // The progress set by SQL shows that this is the old job carried on and not a copy: the 30 bytes
  // are still counted.
  const auto kept = download_store::replace_download_source(store, job, same);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, job);
  EXPECT_EQ(kept->status, DownloadStatus::queued);
  EXPECT_EQ(kept->downloaded_bytes, 30u);

  // Changed: a new job in the old one's place; the old one canceled and listed first.
  library.force_status(job, "error");
  // The refresh above queued the job again, hence the forced error status before this call. A
  // failed job can be replaced just like a paused one.
  const auto replaced = download_store::replace_download_source(store, job, changed);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->id, job);
  EXPECT_EQ(replaced->status, DownloadStatus::queued);
  // Progress is not carried over, since the stored bytes belong to the old manifest.
  EXPECT_EQ(replaced->downloaded_bytes, 0u);
  // Canceling clears the reason of the earlier failure.
  EXPECT_EQ(library.status_of(job), "canceled|NULL");
  // Both jobs stand at the third place, so the jobs after them do not shift.
  EXPECT_EQ(listed(), (std::vector{jobs[0], jobs[1], job, replaced->id, jobs[3], jobs[4], jobs[5]}));
  EXPECT_EQ(download_store::load_job_manifest(store, replaced->id), changed);
}

TEST_F(DownloadQueueOrder, RefusedRefreshChangesNothing) {
  const auto& store = library.store();
  const std::string job = jobs[1];
  library.force_status(job, "paused");
  // The catalog withdraws the game: the handover cannot enqueue.
  auto catalog = games;
  // Removes the game of `jobs[1]` from the next snapshot. Its paused job stays in the queue, but
  // the game can no longer be queued.
  catalog.erase(catalog.begin() + 1);
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot(catalog, 'c'), "2026-01-02T00:00:00Z"));
  const Rows before = library.sql("SELECT * FROM download_jobs ORDER BY id");
  // Replacing a job means canceling the old one and queueing the new one. When the second half
  // fails, the first must not remain, or the user would lose the paused job without getting
  // another.
  EXPECT_EQ(code_of(download_store::replace_download_source(store, job, manifest(games[1].id, {{"disc", 100}}, 'c'))),
            "GAME_UNAVAILABLE");
  EXPECT_EQ(library.sql("SELECT * FROM download_jobs ORDER BY id"), before);

  auto invalid = manifest(games[1].id);
  // A manifest with no artifacts is invalid, and it is refused as such before the missing game
  // matters.
  invalid.artifacts.clear();
  EXPECT_EQ(code_of(download_store::replace_download_source(store, job, invalid)), "INVALID_MANIFEST");
  EXPECT_EQ(code_of(download_store::replace_download_source(store, "missing", manifest(games[1].id))),
            "DOWNLOAD_NOT_FOUND");
}

TEST(DownloadConcurrency, OneToFiveIsStored) {
  Library library;
  // A new library already has a value stored, 2.
  EXPECT_EQ(download_store::read_concurrency(library.store()), 2);
  for (const std::uint8_t value : {1, 5}) {
    ASSERT_TRUE(download_store::set_concurrency(library.store(), value));
    EXPECT_EQ(download_store::read_concurrency(library.store()), value);
  }
  // The range is checked before the library is opened: with this path, a value that got further
  // would fail with a database error instead.
  const LibraryStore unreachable{"/nonexistent/library.sqlite"};
  for (const std::uint8_t value : {0, 6, 255}) {
    const auto refused = download_store::set_concurrency(unreachable, value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (LauncherError{"INVALID_CONCURRENCY", "Escolha entre 1 e 5 downloads simultâneos."}));
  }
  // The default is a stored row and not a fallback in the reader, so without the row the read
  // fails instead of answering 2.
  library.sql("DELETE FROM download_settings");
  EXPECT_EQ(code_of(download_store::read_concurrency(library.store())), "DATABASE_ERROR");
}

}  // namespace
}  // namespace launcher
