// How a download job moves through its statuses, where it stands in the queue, the refresh of its
// source and the number of jobs that run at once.
#include <algorithm>
#include <array>
#include <memory>

#include "base/time.hpp"
#include "catalog/store_internal.hpp"
#include "queue/download_http.hpp"
#include "queue/download_store.hpp"
#include "queue/download_store_internal.hpp"

namespace launcher::download_store {
namespace {

// Row: the current status; bit i: the status of index i (queued 0 ... error 7) may follow it. Nothing
// follows itself, and nothing leaves "ready" or "canceled".
constexpr std::array<std::uint8_t, 8> allowed_targets = {
    0xc6,  // queued: downloading, paused, canceled, error
    0xcc,  // downloading: paused, verifying, canceled, error
    0x41,  // paused: queued, canceled
    0xd4,  // verifying: paused, installing, canceled, error
    0xe4,  // installing: paused, ready, canceled, error
    0x00,  // ready
    0x00,  // canceled
    0x41,  // error: queued, canceled
};

// Both statuses have an empty row in allowed_targets, and active_queue names the same pair in its
// SQL, so the three must agree. A job in error is not finished: it keeps its place in the queue.
bool is_finished(DownloadStatus status) {
  return status == DownloadStatus::ready || status == DownloadStatus::canceled;
}

std::unexpected<LauncherError> invalid_transition() {
  return fail(codes::INVALID_DOWNLOAD_TRANSITION, "Esta ação não está disponível no estado atual do download.");
}

// `sql` runs as one statement on a connection of its own, without a WriteScope, so it suits
// changes that need no earlier check. `bind` has to fill every parameter before the statement
// runs.
Result<void> run_with_store(const LibraryStore& store, const char* sql, auto bind) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind(*statement);
  return statement->run();
}

// Writes without consulting the transition table, so callers must have settled that the move is
// legal. The error column is overwritten each time, so an old error does not outlive a move to
// another status.
Result<void> set_status(sqlite::Connection& connection, std::string_view job_id, DownloadStatus target,
                        const std::optional<std::string>& error_json) {
  auto update = connection.prepare("UPDATE download_jobs SET status=?2,error_json=?3,updated_at=?4 WHERE id=?1");
  if (!update) return std::unexpected(update.error());
  return update->bind(1, job_id).bind(2, store::text_of(target)).bind(3, error_json).bind(4, os::now_rfc3339()).run();
}

// Creation time and then id break ties between equal queue_order values, which keeps the order
// stable from one read to the next.
Result<std::vector<std::string>> active_queue(sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT id FROM download_jobs WHERE status NOT IN ('ready','canceled') ORDER BY queue_order,created_at,id");
  if (!statement) return std::unexpected(statement.error());
  return collect_rows<std::string>(*statement, [](const sqlite::Statement& row) { return read_text(row, 0); });
}

std::optional<std::size_t> position_of_job(const std::vector<std::string>& ids, std::string_view job_id) {
  const auto found = std::ranges::find(ids, job_id);
  if (found == ids.end()) return std::nullopt;
  return static_cast<std::size_t>(found - ids.begin());
}

// Numbers follow list order from 1: {b, a, c} gets 1, 2, 3. Jobs missing from the list keep their
// old numbers. A failure midway leaves the earlier updates in place, so the caller must hold a
// transaction that rolls them back.
Result<void> number_queue(sqlite::Connection& connection, const std::vector<std::string>& ids) {
  auto update = connection.prepare("UPDATE download_jobs SET queue_order=?2 WHERE id=?1");
  if (!update) return std::unexpected(update.error());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (auto done = update->bind(1, ids[k]).bind(2, k + 1).run(); !done) return done;
  }
  return {};
}

// The new job is enqueued first and then takes the old job's queue_order. The caller has already
// canceled the old job in the same transaction, so active_queue lists just one of the two under
// that number.
Result<DownloadJob> hand_over(sqlite::Connection& connection, std::string_view old_job_id,
                              const InstallManifest& manifest) {
  auto job = enqueue_download(connection, manifest);
  if (!job) return job;
  auto place = connection.prepare(
      "UPDATE download_jobs SET queue_order=(SELECT queue_order FROM download_jobs WHERE id=?2) WHERE id=?1");
  if (!place) return std::unexpected(place.error());
  if (auto done = place->bind(1, job->id).bind(2, old_job_id).run(); !done) return std::unexpected(done.error());
  return job;
}

}  // namespace

// The shift binds tighter than the `&`. From downloading (1) to verifying (3), 0xcc >> 3 is 0x19,
// whose low bit is 1: allowed. From queued (0) to verifying, 0xc6 >> 3 is 0x18, low bit 0:
// refused.
bool transition_allowed(DownloadStatus current, DownloadStatus target) {
  return (allowed_targets[static_cast<std::size_t>(current)] >> static_cast<unsigned>(target) & 1u) != 0;
}

// The status is read and written under one write lock, so no other writer can change it between
// the check and the update. Every early return drops the scope uncommitted.
Result<void> transition_download(const LibraryStore& store, std::string_view job_id, DownloadStatus target,
                                 std::optional<LauncherError> error) {
  auto open = begin_write(store);
  if (!open) return std::unexpected(open.error());
  auto& connection = (*open)->connection;
  const auto job = query_job(connection, job_id);
  if (!job) return std::unexpected(job.error());
  if (!transition_allowed(job->status, target)) return invalid_transition();
  // An error has to come with the error status and with no other; either one alone is refused like
  // a forbidden move.
  if (error.has_value() != (target == DownloadStatus::error)) return invalid_transition();
  std::optional<std::string> error_json;
  if (error) {
    auto written = json::write(*error);
    if (!written) return std::unexpected(written.error());
    error_json = std::move(*written);
  }
  if (auto done = set_status(connection, job_id, target, error_json); !done) return done;
  return (*open)->transaction->commit();
}

// Skips transition_allowed, which is sound because the table rows of all three statuses include
// paused. Queued jobs and those in error stay as they are.
Result<void> pause_running_downloads(const LibraryStore& store) {
  return run_with_store(store,
                        "UPDATE download_jobs SET status='paused',error_json=NULL,updated_at=?1 WHERE status IN "
                        "('downloading','verifying','installing')",
                        [](sqlite::Statement& statement) { statement.bind(1, os::now_rfc3339()); });
}

// `index` counts from 0 in the list without the moving job. With [a, b, c, d], moving a to 2
// leaves [b, c, d] and gives [b, c, a, d]; an index of 9 is cut to 3 and puts a last.
Result<void> move_download(const LibraryStore& store, std::string_view job_id, std::size_t index) {
  auto open = begin_write(store);
  if (!open) return std::unexpected(open.error());
  auto& connection = (*open)->connection;
  const auto job = query_job(connection, job_id);
  if (!job) return std::unexpected(job.error());
  // Checked before the list is read, since active_queue leaves finished jobs out and the caller
  // would otherwise get the less precise "not found" error.
  if (is_finished(job->status)) {
    return fail(codes::DOWNLOAD_NOT_IN_QUEUE, "Só downloads em andamento mudam de lugar na fila.");
  }
  auto ids = active_queue(connection);
  if (!ids) return std::unexpected(ids.error());
  const auto position = position_of_job(*ids, job_id);
  if (!position) return job_not_found();
  // The id is taken out before erase destroys its slot, and the size used for the limit below is
  // the one after removal.
  std::string moving = std::move((*ids)[*position]);
  ids->erase(ids->begin() + static_cast<std::ptrdiff_t>(*position));
  ids->insert(ids->begin() + static_cast<std::ptrdiff_t>(std::min(index, ids->size())), std::move(moving));
  if (auto done = number_queue(connection, *ids); !done) return done;
  return (*open)->transaction->commit();
}

// An identical manifest puts the same job back to queued; a different one cancels it and creates a
// successor with a new id in its place. Callers must therefore go on with the returned job, not
// the id they passed. Validation comes first, so a bad manifest never takes the write lock.
Result<DownloadJob> replace_download_source(const LibraryStore& store, std::string_view job_id,
                                            const InstallManifest& manifest) {
  if (auto valid = download_http::validate_install_manifest(manifest); !valid) return std::unexpected(valid.error());
  auto open = begin_write(store);
  if (!open) return std::unexpected(open.error());
  auto& connection = (*open)->connection;
  const auto job = query_job(connection, job_id);
  if (!job) return std::unexpected(job.error());
  // Paused and error are the two statuses whose table rows allow both queued and canceled, which
  // is why set_status can follow without a transition check.
  if (job->game_id != manifest.game_id ||
      (job->status != DownloadStatus::paused && job->status != DownloadStatus::error)) {
    return fail(codes::INVALID_DOWNLOAD_TRANSITION, "Pause o download antes de atualizar sua origem.");
  }
  const auto stored = query_job_manifest(connection, job_id);
  if (!stored) return std::unexpected(stored.error());
  const bool unchanged = *stored == manifest;
  const auto target = unchanged ? DownloadStatus::queued : DownloadStatus::canceled;
  if (auto done = set_status(connection, job_id, target, std::nullopt); !done) return std::unexpected(done.error());
  // The unchanged job is read again after the update, so the result shows its new status. If this
  // step fails, returning before the commit also undoes the cancel.
  auto result = unchanged ? query_job(connection, job_id) : hand_over(connection, job_id, manifest);
  if (!result) return result;
  if (auto committed = (*open)->transaction->commit(); !committed) return std::unexpected(committed.error());
  return result;
}

// The range is checked before the store is opened, so a refused value leaves the setting
// untouched.
Result<void> set_concurrency(const LibraryStore& store, std::uint8_t value) {
  if (value < 1 || value > 5) return fail(codes::INVALID_CONCURRENCY, "Escolha entre 1 e 5 downloads simultâneos.");
  return run_with_store(store, "UPDATE download_settings SET concurrency=?1 WHERE id=1",
                        [value](sqlite::Statement& statement) { statement.bind(1, value); });
}

}  // namespace launcher::download_store
