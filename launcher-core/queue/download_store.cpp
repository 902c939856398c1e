// The rows of the download queue: job summaries, enqueue with its duplicate rules, artifact progress
// records and removal of finished jobs.
#include "queue/download_store.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "queue/download_http.hpp"
#include "queue/download_store_internal.hpp"

namespace launcher::download_store {
namespace {

// COUNT(a.total_bytes) skips NULL, so the total is known only when every artifact's size is: sizes
// 100 and NULL give NULL, not 100. The status is quoted and a missing error becomes 'null' so that
// both columns are JSON text for `read_json`. The inner join gives no row for a job without
// artifacts.
constexpr std::string_view summary_head =
    "SELECT j.id,j.game_id,json_quote(j.status),SUM(a.downloaded_bytes),CASE WHEN COUNT(a.total_bytes)=COUNT(*) "
    "THEN SUM(a.total_bytes) ELSE NULL END,COALESCE(j.error_json,'null') FROM download_jobs j JOIN "
    "download_artifacts a ON a.job_id=j.id";
// The first six columns must stay the same and in the same order as in `summary_head`, because
// `read_summary` reads both by position. The times follow as columns 6 and 7.
constexpr std::string_view summary_head_with_times =
    "SELECT j.id,j.game_id,json_quote(j.status),SUM(a.downloaded_bytes),CASE WHEN COUNT(a.total_bytes)=COUNT(*) "
    "THEN SUM(a.total_bytes) ELSE NULL END,COALESCE(j.error_json,'null'),j.created_at,j.updated_at FROM "
    "download_jobs j JOIN download_artifacts a ON a.job_id=j.id";
// The GROUP BY is needed even for one job: without it the sums would return a row of NULLs for an
// unknown id, and `query_job` could not tell that the job is missing.
constexpr std::string_view single_job_tail = " WHERE j.id=?1 GROUP BY j.id";
constexpr std::string_view listing_tail = " GROUP BY j.id ORDER BY j.queue_order,j.created_at,j.id";

// Past this a byte count can no longer be held exactly by the front end's numbers.
constexpr std::uint64_t count_limit = std::uint64_t{1} << 53;

std::unexpected<LauncherError> invalid_progress() {
  return fail(codes::INVALID_PROGRESS, "O progresso do arquivo é inválido.");
}

// SQLite integers are signed. A negative count would turn into a huge one in the cast, so it is
// reported as a database failure.
Result<std::uint64_t> read_count(const sqlite::Statement& row, int column) {
  const auto value = row.integer(column);
  if (!value || *value < 0) return database_failure();
  return static_cast<std::uint64_t>(*value);
}

// The outer result tells whether the column could be read; the inner optional is empty for NULL,
// which is a valid unknown size.
Result<std::optional<std::uint64_t>> read_optional_count(const sqlite::Statement& row, int column) {
  const auto value = row.nullable_integer(column);
  if (!value || (*value && **value < 0)) return database_failure();
  if (!*value) return std::optional<std::uint64_t>();
  return static_cast<std::uint64_t>(**value);
}

// A stored JSON text whose form does not match is a column of the wrong type.
template <class T>
Result<T> read_json(const sqlite::Statement& row, int column) {
  const auto text = row.text(column);
  if (!text) return std::unexpected(text.error());
  auto value = json::read<T>(*text);
  if (!value) return database_failure();
  return value;
}

// None when the job does not exist.
Result<std::optional<InstallManifest>> read_stored_manifest(sqlite::Connection& connection, std::string_view job_id) {
  auto statement = connection.prepare("SELECT manifest_json FROM download_jobs WHERE id=?1");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->bind(1, job_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<InstallManifest>();
  return read_json<InstallManifest>(*statement, 0);
}

// Reads columns 0 to 5 of either summary query. All columns are read before one joint check, so
// whichever of them fails, the caller gets the same database failure instead of the column's own
// error.
Result<DownloadJob> read_summary(const sqlite::Statement& row) {
  auto id = read_text(row, 0);
  auto game_id = read_text(row, 1);
  const auto status = read_json<DownloadStatus>(row, 2);
  const auto downloaded = read_count(row, 3);
  const auto total = read_optional_count(row, 4);
  auto error = read_json<std::optional<LauncherError>>(row, 5);
  if (!id || !game_id || !status || !downloaded || !total || !error) return database_failure();
  return DownloadJob{.id = std::move(*id),
                     .game_id = std::move(*game_id),
                     .status = *status,
                     .downloaded_bytes = *downloaded,
                     .total_bytes = *total,
                     .bytes_per_second = 0,
                     .error = std::move(*error)};
}

// `head` must name the jobs table `j`, since the shared tail groups and orders by that alias. The
// rows are collected into a vector here because the connection and the statement end with this
// function.
template <class Item, class ReadRow>
Result<std::vector<Item>> read_listing(const LibraryStore& store, std::string_view head, ReadRow read_row) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(std::string(head) + std::string(listing_tail));
  if (!statement) return std::unexpected(statement.error());
  return collect_rows<Item>(*statement, read_row);
}

Result<ArtifactProgress> read_artifact(const sqlite::Statement& row) {
  auto id = read_text(row, 0);
  const auto downloaded = read_count(row, 1);
  const auto total = read_optional_count(row, 2);
  auto etag = row.nullable_text(3);
  auto last_modified = row.nullable_text(4);
  auto sha256 = row.nullable_text(5);
  auto resolved_url = row.nullable_text(6);
  const auto strong = row.integer(7);
  // The flag is stored as an integer; a value other than 0 or 1 is treated as a damaged row rather
  // than as true.
  if (!id || !downloaded || !total || !etag || !last_modified || !sha256 || !resolved_url || !strong ||
      (*strong != 0 && *strong != 1)) {
    return database_failure();
  }
  // These initializers go by position. Four neighbouring fields are all optional strings, so
  // swapping two would still compile; keep the order equal to the fields of `ArtifactProgress` and
  // to the SELECT in `load_artifacts`.
  return ArtifactProgress{
      std::move(*id),           *downloaded, *total, std::move(*etag), std::move(*last_modified), std::move(*sha256),
      std::move(*resolved_url), *strong == 1};
}

// Writes one job row, then one row for each artifact. It opens no transaction: if a later artifact
// fails, the rows already written stay unless the caller's transaction is rolled back.
Result<DownloadJob> insert_job(sqlite::Connection& connection, const InstallManifest& manifest) {
  const auto manifest_json = json::write(manifest);
  if (!manifest_json) return std::unexpected(manifest_json.error());
  const std::string id = os::Uuid::random_v4().to_string();
  const std::string now = os::now_rfc3339();
  // The new job goes to the end: one more than the highest number of any job, finished ones
  // included, or 1 in an empty table. ?4 is used twice, so both times start out equal.
  auto job = connection.prepare(
      "INSERT INTO download_jobs(id,game_id,manifest_json,status,created_at,updated_at,queue_order) VALUES "
      "(?1,?2,?3,'queued',?4,?4,(SELECT COALESCE(MAX(queue_order),0)+1 FROM download_jobs))");
  if (!job) return std::unexpected(job.error());
  if (auto done = job->bind(1, id).bind(2, manifest.game_id).bind(3, *manifest_json).bind(4, now).run(); !done) {
    return std::unexpected(done.error());
  }
  auto artifact = connection.prepare("INSERT INTO download_artifacts(job_id,id,total_bytes) VALUES (?1,?2,?3)");
  if (!artifact) return std::unexpected(artifact.error());
  for (const auto& entry : manifest.artifacts) {
    if (auto done = artifact->bind(1, id).bind(2, entry.id).bind(3, entry.size_bytes).run(); !done) {
      return std::unexpected(done.error());
    }
  }
  // Read back through the joined summary, so the caller gets the same form as from a listing. A
  // manifest without artifacts would have no joined row and end as a missing job.
  return query_job(connection, id);
}

// Capital letters are refused, so a digest has a single spelling and can be compared as plain
// text.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks what can be judged from the record alone; whether the job is active and whether the job's
// sums stay in range is left to `write_progress`.
Result<void> check_progress(const ArtifactProgress& progress) {
  if (progress.resolved_url) {
    if (auto valid = download_http::validate_artifact_url(*progress.resolved_url); !valid) {
      return std::unexpected(valid.error());
    }
  }
  if (progress.downloaded_bytes >= count_limit) return invalid_progress();
  // A strong date is accepted only when it is the sole validator: an ETag beside it, a missing
  // date or one that does not parse makes the record invalid.
  if (progress.last_modified_is_strong &&
      (progress.etag || !progress.last_modified || !os::parse_http_date(*progress.last_modified))) {
    return invalid_progress();
  }
  // An unknown total passes. A known one must be above zero and not below the bytes held: 100 of
  // 100 is valid, 101 of 100 is not.
  if (const auto total = progress.total_bytes;
      total && (*total == 0 || *total >= count_limit || *total < progress.downloaded_bytes)) {
    return invalid_progress();
  }
  if (progress.sha256 && !is_lower_hex_digest(*progress.sha256)) return invalid_progress();
  return {};
}

Result<void> write_progress(sqlite::Connection& connection, std::string_view job_id, const ArtifactProgress& p) {
  // The job's status is tested inside the UPDATE itself, so a late report from a transfer cannot
  // change the record of a job that has since been paused or canceled.
  auto update = connection.prepare(
      "UPDATE download_artifacts SET downloaded_bytes=?3,total_bytes=?4,etag=?5,last_modified=?6,sha256=?7,"
      "resolved_url=?8,last_modified_is_strong=?9 WHERE job_id=?1 AND id=?2 AND EXISTS(SELECT 1 FROM "
      "download_jobs WHERE id=?1 AND status IN ('downloading','verifying'))");
  if (!update) return std::unexpected(update.error());
  update->bind(1, job_id).bind(2, p.id).bind(3, p.downloaded_bytes).bind(4, p.total_bytes).bind(5, p.etag);
  update->bind(6, p.last_modified).bind(7, p.sha256).bind(8, p.resolved_url).bind(9, p.last_modified_is_strong);
  if (auto done = update->run(); !done) return done;
  // An unknown job, an artifact of another job and a job that is not active all end here with the
  // same error. Repeating identical values does not, since SQLite counts a matched row as changed
  // even when its values stay the same.
  if (connection.changes() == 0) {
    return fail(codes::DOWNLOAD_NOT_ACTIVE, "O arquivo não pertence a um download ativo.");
  }
  // Each artifact can be below the limit while the job is not: two of 2^52 bytes add up to 2^53
  // and are refused. The sums are taken after the UPDATE so that they include the new values,
  // which means this error comes with the row already changed; the caller must not commit after
  // it.
  const auto totals = job_byte_totals(connection, job_id);
  if (!totals) return std::unexpected(totals.error());
  if (totals->downloaded >= count_limit || totals->total >= count_limit) {
    return fail(codes::INVALID_PROGRESS, "O tamanho total excede o limite suportado pela fila.");
  }
  return {};
}

Result<void> remove_finished_job(sqlite::Connection& connection, const std::string& job_id) {
  // An unknown id is an error here, not something to skip, and it ends the whole removal.
  const auto job = query_job(connection, job_id);
  if (!job) return std::unexpected(job.error());
  if (job->status != DownloadStatus::ready && job->status != DownloadStatus::canceled) {
    return fail(codes::DOWNLOAD_STILL_ACTIVE,
                "Só downloads concluídos ou cancelados saem da lista. Cancele este antes.");
  }
  // Artifacts go first, so that no artifact row is left naming a deleted job between the two
  // statements.
  for (const char* sql : {"DELETE FROM download_artifacts WHERE job_id=?1", "DELETE FROM download_jobs WHERE id=?1"}) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto done = statement->bind(1, job_id).run(); !done) return done;
  }
  return {};
}

}  // namespace

// Takes the caller's connection, so inside a transaction it also sees rows written there but not
// yet committed; `insert_job` relies on this.
Result<DownloadJob> query_job(sqlite::Connection& connection, std::string_view job_id) {
  auto statement = connection.prepare(std::string(summary_head) + std::string(single_job_tail));
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->bind(1, job_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return job_not_found();
  return read_summary(*statement);
}

Result<DownloadJob> load_job(const LibraryStore& store, std::string_view job_id) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return query_job(*connection, job_id);
}

Result<std::vector<DownloadJob>> list_jobs(const LibraryStore& store) {
  return read_listing<DownloadJob>(store, summary_head, read_summary);
}

Result<std::vector<JobWithTimes>> list_jobs_with_times(const LibraryStore& store) {
  return read_listing<JobWithTimes>(
      store, summary_head_with_times, [](const sqlite::Statement& row) -> Result<JobWithTimes> {
        auto job = read_summary(row);
        auto created_at = read_text(row, 6);
        auto updated_at = read_text(row, 7);
        if (!job || !created_at || !updated_at) return database_failure();
        return JobWithTimes{std::move(*job), std::move(*created_at), std::move(*updated_at)};
      });
}

// For callers that already know the job exists: a missing row is a database failure here, where
// `load_job_manifest` answers that the job was not found. The manifest is parsed but not
// validated.
Result<InstallManifest> query_job_manifest(sqlite::Connection& connection, std::string_view job_id) {
  auto manifest = read_stored_manifest(connection, job_id);
  if (!manifest || !*manifest) return database_failure();
  return std::move(**manifest);
}

Result<InstallManifest> load_job_manifest(const LibraryStore& store, std::string_view job_id) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto manifest = read_stored_manifest(*connection, job_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return job_not_found();
  // Parsing proves only the form of the stored JSON; this applies the same rules that
  // `enqueue_download` applied before storing it.
  if (auto valid = download_http::validate_install_manifest(**manifest); !valid) return std::unexpected(valid.error());
  return std::move(**manifest);
}

// Everything but ready and canceled counts as active, so a paused or failed job still holds its
// game. Only the first row is read and the query has no order, which relies on a game having at
// most one active job; `enqueue_download` looks here before it inserts.
Result<std::optional<ActiveJob>> find_active_job(sqlite::Connection& connection, std::string_view game_id) {
  auto statement = connection.prepare(
      "SELECT id,manifest_json FROM download_jobs WHERE game_id=?1 AND status NOT IN ('ready','canceled')");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->bind(1, game_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ActiveJob>();
  auto id = read_text(*statement, 0);
  auto manifest = read_json<InstallManifest>(*statement, 1);
  if (!id || !manifest) return database_failure();
  return ActiveJob{std::move(*id), std::move(*manifest)};
}

// Unknown sizes count as 0 here, unlike in the job summary: sizes 100 and NULL total 100. The
// total is therefore a lower bound, fit for a limit check but not for showing progress.
Result<ByteTotals> job_byte_totals(sqlite::Connection& connection, std::string_view job_id) {
  auto statement = connection.prepare(
      "SELECT SUM(downloaded_bytes),SUM(COALESCE(total_bytes,0)) FROM download_artifacts WHERE job_id=?1");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->bind(1, job_id).step();
  // A sum without GROUP BY returns one row even for an unknown job, so having no row at all is a
  // failure.
  if (!row || !*row) return database_failure();
  // A job without artifacts sums to NULL: nothing transferred, nothing known.
  const auto downloaded = read_optional_count(*statement, 0);
  const auto total = read_optional_count(*statement, 1);
  if (!downloaded || !total) return database_failure();
  return ByteTotals{downloaded->value_or(0), total->value_or(0)};
}

Result<std::vector<ArtifactProgress>> load_artifacts(const LibraryStore& store, std::string_view job_id) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // The artifact query alone could not tell an unknown job from an empty result, so the job is
  // looked up first and its error passed on.
  if (auto job = query_job(*connection, job_id); !job) return std::unexpected(job.error());
  auto statement = connection->prepare(
      "SELECT id,downloaded_bytes,total_bytes,etag,last_modified,sha256,resolved_url,last_modified_is_strong FROM "
      "download_artifacts WHERE job_id=?1 ORDER BY id");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, job_id);
  return collect_rows<ArtifactProgress>(*statement, read_artifact);
}

Result<std::uint8_t> read_concurrency(const LibraryStore& store) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("SELECT concurrency FROM download_settings WHERE id=1");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->step();
  if (!row || !*row) return database_failure();
  const auto value = statement->integer(0);
  // The range is checked before narrowing: a stored 300 would otherwise become 44.
  if (!value || !std::in_range<std::uint8_t>(*value)) return database_failure();
  return static_cast<std::uint8_t>(*value);
}

// Checks run from the manifest itself to the catalog and then to the queue, and only then is a row
// written. The search for an active job and the insert must share one write transaction, or two
// callers could both find none and each add a job for the same game.
Result<DownloadJob> enqueue_download(sqlite::Connection& connection, const InstallManifest& manifest) {
  if (auto valid = download_http::validate_install_manifest(manifest); !valid) return std::unexpected(valid.error());

  auto game = connection.prepare("SELECT console_slug,active FROM catalog_games WHERE id=?1");
  if (!game) return std::unexpected(game.error());
  const auto row = game->bind(1, manifest.game_id).step();
  if (!row) return std::unexpected(row.error());
  // A game missing from the catalog is treated as inactive, so both cases give the same error.
  // Past the next check a row surely exists, which is what makes reading column 0 from it valid.
  const auto active = *row ? game->integer(1) : Result<std::int64_t>(0);
  if (!active) return std::unexpected(active.error());
  if (*active == 0) return fail(codes::GAME_UNAVAILABLE, "O jogo não está disponível no catálogo atual.");
  const auto console_slug = game->text(0);
  if (!console_slug) return std::unexpected(console_slug.error());
  if (*console_slug != manifest.console_slug) {
    return fail(codes::MANIFEST_GAME_MISMATCH, "O manifesto não corresponde ao console deste jogo.");
  }

  const auto existing = find_active_job(connection, manifest.game_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // Asking again with an equal manifest adds nothing and returns the existing job as it stands:
    // a paused one stays paused.
    if ((*existing)->manifest == manifest) return query_job(connection, (*existing)->id);
    return fail(codes::DOWNLOAD_ALREADY_QUEUED,
                "Já existe um download deste jogo com outro manifesto. Cancele o anterior antes de trocar a versão.");
  }
  return insert_job(connection, manifest);
}

Result<DownloadJob> enqueue_download_in_transaction(const LibraryStore& store, const InstallManifest& manifest) {
  auto open = begin_write(store);
  if (!open) return std::unexpected(open.error());
  auto job = enqueue_download((*open)->connection, manifest);
  // Returning before the commit leaves the transaction unfinished, so nothing from a failed
  // enqueue is committed. The job is handed out only once the commit has succeeded.
  if (!job) return job;
  if (auto committed = (*open)->transaction->commit(); !committed) return std::unexpected(committed.error());
  return job;
}

Result<void> record_artifact_progress(const LibraryStore& store, std::string_view job_id,
                                      const ArtifactProgress& progress) {
  if (auto valid = check_progress(progress); !valid) return valid;
  // The file was forced to disk before its progress is recorded, so a record lost to a power cut only
  // makes the next start fetch again what it already has: no sync of the log is owed for it.
  auto open = begin_write(store, store::Durability::normal);
  if (!open) return std::unexpected(open.error());
  if (auto written = write_progress((*open)->connection, job_id, progress); !written) return written;
  // The commit's own result is returned, so success means that the record was committed and not
  // merely written.
  return (*open)->transaction->commit();
}

Result<std::size_t> remove_download(const LibraryStore& store, std::span<const std::string> job_ids) {
  auto open = begin_write(store);
  if (!open) return std::unexpected(open.error());
  // All ids share one transaction, and the first failure returns before the commit. An id given
  // twice fails the whole call, because its second turn no longer finds the job. An empty list
  // commits without deleting and returns 0.
  for (const auto& job_id : job_ids) {
    if (auto removed = remove_finished_job((*open)->connection, job_id); !removed)
      return std::unexpected(removed.error());
  }
  if (auto committed = (*open)->transaction->commit(); !committed) return std::unexpected(committed.error());
  return job_ids.size();
}

}  // namespace launcher::download_store
