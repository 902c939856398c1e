// What a job's stored state becomes when its work ends or is stopped from outside, and the
// replacement of a job's manifest.
#include "downloads/download.hpp"
#include "downloads/download_internal.hpp"
#include "install/install.hpp"
#include "queue/download_store.hpp"

namespace launcher::download {
namespace {

// Stop requests reach settle_job_outcome as a plain byte, so the modes are converted once here to
// be compared with it.
constexpr std::uint8_t pause_request = static_cast<std::uint8_t>(StopMode::pause);
constexpr std::uint8_t cancel_request = static_cast<std::uint8_t>(StopMode::cancel);

constexpr char manifest_changed_reason[] = "O manifesto mudou. O download foi reiniciado com a nova versão.";

using Notice = std::optional<LauncherError>;

// The error goes into the job's row, while the notice is what the caller gets back once the row is
// written. A failed write replaces the notice with its own error.
Result<Notice> store_status(const LibraryStore& store, std::string_view job_id, DownloadStatus status,
                            std::optional<LauncherError> error, Notice notice) {
  if (auto moved = download_store::transition_download(store, job_id, status, std::move(error)); !moved) {
    return std::unexpected(moved.error());
  }
  return notice;
}

bool failed_with(const Result<void>& result, std::string_view code) { return !result && result.error().code == code; }

}  // namespace

// The order of the checks is their precedence: a stored ready status, then a pending commit, then
// the stop request, then the plain result. With the stop checks first, a cancel would remove the
// partial files of a job whose commit is still pending.
Result<Notice> settle_job_outcome(const LibraryStore& store, const std::filesystem::path& data_dir,
                                  std::string_view job_id, std::uint8_t stop_request, const Result<void>& job_result) {
  const auto job = download_store::load_job(store, job_id);
  if (!job) return std::unexpected(job.error());
  if (job->status == DownloadStatus::ready) {
    if (!job_result) return Notice(job_result.error());
    if (stop_request == cancel_request) {
      return Notice(
          LauncherError{codes::ALREADY_INSTALLED, "A instalação já foi concluída. Use a ação de desinstalar."});
    }
    return Notice();
  }
  if (failed_with(job_result, codes::INSTALL_COMMIT_PENDING)) {
    return store_status(store, job_id, DownloadStatus::error, job_result.error(), job_result.error());
  }
  if (stop_request == pause_request) {
    // A job that ended well without being stored as ready is paused as well. Any other failure
    // outweighs the pause request and is stored as an error.
    if (job_result || failed_with(job_result, codes::DOWNLOAD_PAUSED)) {
      return store_status(store, job_id, DownloadStatus::paused, std::nullopt, std::nullopt);
    }
    return store_status(store, job_id, DownloadStatus::error, job_result.error(), job_result.error());
  }
  if (stop_request == cancel_request) {
    // The files go before the status changes, so a job is not stored as canceled when its partial
    // files could not be removed. What the job itself returned no longer matters here.
    if (auto removed = remove_partial_files(store, data_dir, job_id); !removed) {
      return store_status(store, job_id, DownloadStatus::error, removed.error(), removed.error());
    }
    return store_status(store, job_id, DownloadStatus::canceled, std::nullopt, std::nullopt);
  }
  // A failure without a stop request is kept in the row only, and the notice stays empty.
  if (!job_result) return store_status(store, job_id, DownloadStatus::error, job_result.error(), std::nullopt);
  return fail(codes::INSTALLATION_NOT_COMMITTED, "A instalação terminou sem registrar seus arquivos.");
}

Result<void> cancel_job(const LibraryStore& store, const std::filesystem::path& data_dir, std::string_view job_id,
                        StopMode mode) {
  const auto job = download_store::load_job(store, job_id);
  if (!job) return std::unexpected(job.error());
  const auto target = mode == StopMode::cancel ? DownloadStatus::canceled : DownloadStatus::paused;
  // Asking for the state the job already has is a success that changes nothing.
  if (job->status == target) return {};
  if (mode == StopMode::cancel) {
    if (job->status == DownloadStatus::ready) {
      return fail(codes::INVALID_DOWNLOAD_TRANSITION, "O jogo já está instalado. Use a ação de desinstalar.");
    }
    // Each step must succeed before the next one runs, and the status moves last: a failure here
    // returns before the job is stored as canceled.
    if (auto discarded = install::discard_uncommitted_install(store, data_dir, job_id); !discarded) return discarded;
    if (auto removed = remove_partial_files(store, data_dir, job_id); !removed) return removed;
  }
  return download_store::transition_download(store, job_id, target, std::nullopt);
}

Result<DownloadJob> refresh_job_source(const LibraryStore& store, const std::filesystem::path& data_dir,
                                       std::string_view job_id, const EventSender& events,
                                       const InstallManifest& manifest) {
  auto replaced = download_store::replace_download_source(store, job_id, manifest);
  if (!replaced) return replaced;
  const auto publish = [&](std::string_view id) { return publish_job_state(store, id, events); };
  // The same id means the job was updated in place and nothing is cleaned up. A different id means
  // a new job took over, so the old one's leftovers are discarded below.
  if (replaced->id == job_id) {
    if (auto published = publish(job_id); !published) return std::unexpected(published.error());
    return replaced;
  }
  auto cleaned = install::discard_uncommitted_install(store, data_dir, job_id);
  if (cleaned) cleaned = remove_partial_files(store, data_dir, job_id);
  if (!cleaned) {
    // The new job already exists when cleaning up the old one fails, so the error is stored on the
    // new job and published before the caller receives it.
    if (auto moved = download_store::transition_download(store, replaced->id, DownloadStatus::error, cleaned.error());
        !moved) {
      return std::unexpected(moved.error());
    }
    if (auto published = publish(replaced->id); !published) return std::unexpected(published.error());
    return std::unexpected(cleaned.error());
  }
  if (auto published = publish(job_id); !published) return std::unexpected(published.error());
  for (const auto& artifact : manifest.artifacts)
    report_restart(events, replaced->id, artifact.id, manifest_changed_reason);
  if (auto published = publish(replaced->id); !published) return std::unexpected(published.error());
  return replaced;
}

}  // namespace launcher::download
