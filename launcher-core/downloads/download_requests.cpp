// The download manager's operations as the command bodies call them: each builds one request and
// returns the worker loop's reply unchanged.
#include "downloads/download.hpp"
#include "queue/download_http.hpp"
#include "queue/download_store.hpp"

namespace launcher::download {

bool DownloadManager::worker_running() const {
  std::lock_guard lock(worker_mutex_);
  return worker_ && !worker_->finished();
}

Result<DownloadJob> DownloadManager::enqueue(InstallManifest manifest) const {
  return request(Enqueue{std::move(manifest)});
}

Result<DownloadJob> DownloadManager::refresh(const api::ApiClient& client, std::string_view job_id) const {
  // Read outside the loop, so a job that cannot be refreshed costs no request to the catalog API; the
  // loop checks the status again in its own transaction.
  const auto job = download_store::load_job(context_.store, job_id);
  if (!job) return std::unexpected(job.error());
  if (job->status != DownloadStatus::paused && job->status != DownloadStatus::error) {
    return fail(codes::INVALID_DOWNLOAD_TRANSITION, "Pause o download antes de atualizar sua origem.");
  }
  auto manifest = download_http::fetch_install_manifest(client, job->game_id);
  if (!manifest) return std::unexpected(manifest.error());
  return request(Refresh{std::string(job_id), *std::move(manifest)});
}

Result<void> DownloadManager::pause(std::string_view job_id) const {
  return request(Stop{std::string(job_id), StopMode::pause});
}

Result<void> DownloadManager::cancel(std::string_view job_id) const {
  return request(Stop{std::string(job_id), StopMode::cancel});
}

Result<void> DownloadManager::resume(std::string_view job_id) const { return request(Resume{std::string(job_id)}); }

Result<void> DownloadManager::set_concurrency(std::uint8_t value) const { return request(SetConcurrency{value}); }

Result<std::uint64_t> DownloadManager::remove(std::vector<std::string> job_ids) const {
  return request(Remove{std::move(job_ids)});
}

Result<std::uint64_t> DownloadManager::clear(std::vector<DownloadStatus> statuses) const {
  return request(Clear{std::move(statuses)});
}

Result<void> DownloadManager::move_job(std::string_view job_id, std::uint64_t index) const {
  return request(Move{std::string(job_id), index});
}

Result<void> DownloadManager::prioritize(std::string_view job_id) const {
  return request(Prioritize{std::string(job_id)});
}

}  // namespace launcher::download
