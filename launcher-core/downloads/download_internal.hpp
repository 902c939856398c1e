#pragma once
// What the job runner, the settlement and the worker loop share: the job run and its settlement, and
// riding out a library whose write lock another connection holds past the busy timeout (a large catalog
// apply can), instead of failing every download.
#include <chrono>
#include <utility>

#include "base/error.hpp"
#include "downloads/download.hpp"

namespace launcher::download {

// Runs `step` and, while it fails with "DATABASE_ERROR", up to three more times 1 s, 2 s and 4 s later.
// `wait(delay)` returns false to give up at once (a stop request), leaving the last failure as the result.
template <class Step, class Wait>
auto retry_database(Step&& step, Wait&& wait) -> decltype(step()) {
  auto result = step();
  for (auto delay = std::chrono::seconds(1); delay <= std::chrono::seconds(4); delay *= 2) {
    if (result || result.error().code != codes::DATABASE_ERROR || !wait(delay)) break;
    result = step();
  }
  return result;
}

// What a job run gives back: its id and how it ended (success: the installation is committed).
struct JobOutcome {
  std::string job_id;
  Result<void> result;
};

// The body of a running job: every artifact onto disk, each in its own retry loop, then "verifying" and
// the installation job on `pool`. Never fails otherwise: every failure is the outcome.
JobOutcome run_download_job(const LibraryStore& store, const std::filesystem::path& data_dir, std::string job_id,
                            RetryPolicy policy, JobControl control, const EventSender& events,
                            runtime::BlockingPool& pool, const RunnerSettings& settings = {});

// Settlement, stop of an idle job and source refresh.

// The final state of a job whose run ended, from its result and the stop request its control held.
// Success carries a notice for the user, if any; a failure ends the worker loop.
Result<std::optional<LauncherError>> settle_job_outcome(const LibraryStore& store,
                                                        const std::filesystem::path& data_dir, std::string_view job_id,
                                                        std::uint8_t stop_request, const Result<void>& job_result);
// Pauses or cancels a job that has no running thread.
Result<void> cancel_job(const LibraryStore& store, const std::filesystem::path& data_dir, std::string_view job_id,
                        StopMode mode);
// A paused or failed job with a freshly fetched manifest: requeued as it is, or replaced by a new job.
Result<DownloadJob> refresh_job_source(const LibraryStore& store, const std::filesystem::path& data_dir,
                                       std::string_view job_id, const EventSender& events,
                                       const InstallManifest& manifest);

inline constexpr std::size_t request_capacity = 64;

}  // namespace launcher::download
