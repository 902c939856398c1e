#pragma once
// The persistent download queue in the library database: one row per job in "download_jobs", one per
// artifact of its install manifest in "download_artifacts", and the concurrency in "download_settings".
//
// Operations given a LibraryStore open a connection of their own for one statement or one transaction;
// those given a connection work inside the caller's transaction. All of them block and keep nothing in
// memory between calls: the database decides every race, and each check sits in the same immediate
// transaction as the write it guards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/download.hpp"
#include "base/records/manifest.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/store.hpp"

namespace launcher {

// One artifact's stored transfer state.
struct ArtifactProgress {
  std::string id{};
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes{};
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  std::optional<std::string> sha256{};
  std::optional<std::string> resolved_url{};
  bool last_modified_is_strong = false;  // only with a Last-Modified date and without an ETag

  friend bool operator==(const ArtifactProgress&, const ArtifactProgress&) = default;
};

namespace download_store {

// A job as the listing for the front end shows it, with its stored RFC 3339 times.
struct JobWithTimes {
  DownloadJob job;
  std::string created_at;
  std::string updated_at;
};

// Reading. A job's summary sums its artifacts; bytesPerSecond is always 0 here.

Result<DownloadJob> load_job(const LibraryStore& store, std::string_view job_id);
// Every job, finished ones included, by queue order, then creation time, then id.
Result<std::vector<DownloadJob>> list_jobs(const LibraryStore& store);
Result<std::vector<JobWithTimes>> list_jobs_with_times(const LibraryStore& store);
// The stored manifest, checked again as if it had just arrived.
Result<InstallManifest> load_job_manifest(const LibraryStore& store, std::string_view job_id);
// The job's artifacts ordered by id; an unknown job is "DOWNLOAD_NOT_FOUND", not an empty list.
Result<std::vector<ArtifactProgress>> load_artifacts(const LibraryStore& store, std::string_view job_id);
Result<std::uint8_t> read_concurrency(const LibraryStore& store);

// Writing.

// A new queued job for the manifest, or the game's active job when it already downloads this same
// manifest. Runs inside the caller's transaction.
Result<DownloadJob> enqueue_download(sqlite::Connection& connection, const InstallManifest& manifest);
Result<DownloadJob> enqueue_download_in_transaction(const LibraryStore& store, const InstallManifest& manifest);
// Replaces every field of the artifact's row while its job is downloading or verifying. The record is
// checked before the database is touched.
Result<void> record_artifact_progress(const LibraryStore& store, std::string_view job_id,
                                      const ArtifactProgress& progress);
// Deletes ready or canceled jobs with their artifacts, all or none; returns how many ids were given.
// Downloaded files are not touched.
Result<std::size_t> remove_download(const LibraryStore& store, std::span<const std::string> job_ids);

// Status changes and queue order.

// `error` goes with the target "error" and with no other.
Result<void> transition_download(const LibraryStore& store, std::string_view job_id, DownloadStatus target,
                                 std::optional<LauncherError> error);
// At start-up, before any job runs: jobs left downloading, verifying or installing become paused.
Result<void> pause_running_downloads(const LibraryStore& store);
// Puts an active job at `index` (0 first, past the end last) among the active jobs and numbers them
// 1 to n; finished jobs keep their numbers.
Result<void> move_download(const LibraryStore& store, std::string_view job_id, std::size_t index);
// A paused or failed job with a newly fetched manifest: requeued when the manifest is unchanged,
// otherwise canceled and replaced, in its place, by a new job.
Result<DownloadJob> replace_download_source(const LibraryStore& store, std::string_view job_id,
                                            const InstallManifest& manifest);
Result<void> set_concurrency(const LibraryStore& store, std::uint8_t value);

}  // namespace download_store
}  // namespace launcher
