// download-kill DATA_DIR: starts the download manager on DATA_DIR/library.sqlite as the application does,
// resumes every paused job and waits until all jobs are ready. Exit codes: 0 all ready, 2 the start
// failed, 3 a job was left running by the previous process and the start neither paused nor finished it,
// 4 a job failed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <variant>

#include "base/json.hpp"
#include "catalog/store.hpp"
#include "downloads/download.hpp"
#include "queue/download_store.hpp"

namespace {

using namespace launcher;

bool interrupted(DownloadStatus s) {
  return s == DownloadStatus::downloading || s == DownloadStatus::verifying || s == DownloadStatus::installing;
}

// Nothing but ready jobs, or the first failed one.
Result<bool> all_ready(const LibraryStore& store) {
  const auto jobs = download_store::list_jobs(store);
  if (!jobs) return std::unexpected(jobs.error());
  for (const auto& job : *jobs) {
    if (job.status == DownloadStatus::error) return std::unexpected(job.error.value_or(LauncherError{}));
    if (job.status != DownloadStatus::ready) return false;
  }
  return true;
}

int fail(int code, const LauncherError& error) {
  std::fprintf(stderr, "download-kill: %s\n", error.display().c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download-kill DATA_DIR\n");
    return 64;
  }
  const std::filesystem::path data = argv[1];
  const auto store = store::open_library_store(data / "library.sqlite");
  if (!store) return fail(2, store.error());
  const download::RetryPolicy quick{std::chrono::milliseconds(10), std::chrono::milliseconds(50), std::chrono::hours(1),
                                    std::chrono::milliseconds(0), 5};
  auto manager = download::DownloadManager::create(*store, data, quick, {std::nullopt});
  if (!manager) return fail(2, manager.error());
  auto events = (*manager)->subscribe();
  // What the killed process left running; queued jobs may start as soon as the worker runs.
  const auto before = download_store::list_jobs(*store);
  if (!before) return fail(2, before.error());
  if (auto started = download::ensure_download_worker(**manager); !started) return fail(2, started.error());

  const auto jobs = download_store::list_jobs(*store);
  if (!jobs) return fail(2, jobs.error());
  for (const auto& job : *jobs) {
    const bool was_running = std::ranges::any_of(
        *before, [&](const DownloadJob& earlier) { return earlier.id == job.id && interrupted(earlier.status); });
    // The start pauses them, or finishes an installation that was already whole in its folder.
    if (was_running && job.status != DownloadStatus::paused && job.status != DownloadStatus::ready) {
      return fail(3, {"", "job " + job.id + " was not paused by the start: " + json::write(job.status).value_or("?")});
    }
    if (job.status == DownloadStatus::paused) {
      if (auto resumed = (*manager)->request(download::Resume{job.id}); !resumed) return fail(2, resumed.error());
    }
  }
  for (;;) {
    const auto ready = all_ready(*store);
    if (!ready) return fail(4, ready.error());
    if (*ready) return 0;
    if (!events.recv(runtime::StopSignal{})) return fail(4, {"", "the manager's events ended"});
  }
}
