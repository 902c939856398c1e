// The body of one running job: its artifacts onto disk one after the other, each in a retry loop that
// may move on to the archive host's mirrors, then the installation job on the blocking pool.
#include <optional>
#include <string>
#include <vector>

#include "downloads/download.hpp"
#include "downloads/download_internal.hpp"
#include "downloads/download_mirrors_internal.hpp"
#include "install/install.hpp"
#include "queue/download_store.hpp"

namespace launcher::download {
namespace {

using download_http::TransferFailure;

LauncherError install_worker_failed() {
  return {codes::INSTALL_WORKER_FAILED,
          "A instalação foi interrompida por uma falha interna. Reabra o aplicativo para recuperar a operação."};
}

// A progress record that met the library's write lock held too long is worth another attempt: the
// partial file was flushed before the record, so the next attempt resumes it. It counts as an attempt
// at the furthest offset seen, so a lock that never lets go ends the job with the usual count.
TransferFailure retry_locked_database(TransferFailure failure, const download_http::RetryState& retry) {
  if (failure.is_retryable() || failure.error().code != codes::DATABASE_ERROR) return failure;
  return TransferFailure::retryable(failure.error(), retry.furthest_offset.value_or(0));
}

class JobRun {
 public:
  JobRun(const LibraryStore& store, const std::filesystem::path& data_dir, const std::string& job_id,
         RetryPolicy policy, JobControl& control, const EventSender& events, runtime::BlockingPool& pool,
         const RunnerSettings& settings)
      : store_(store),
        data_dir_(data_dir),
        job_id_(job_id),
        policy_(policy),
        control_(control),
        events_(events),
        pool_(pool),
        settings_(settings) {}

  Result<void> run() {
    const auto manifest = download_store::load_job_manifest(store_, job_id_);
    if (!manifest) return std::unexpected(manifest.error());
    for (const auto& artifact : manifest->artifacts) {
      if (auto fetched = fetch(artifact.id); !fetched) return fetched;
    }
    const auto verifying = retry_database(
        [&] { return download_store::transition_download(store_, job_id_, DownloadStatus::verifying, std::nullopt); },
        [&](auto delay) {
          return download_http::sleep_or_cancel(control_, delay) == download_http::DelayEnd::elapsed;
        });
    if (!verifying) return stopped_or(verifying.error());
    if (auto published = publish_job_state(store_, job_id_, events_); !published) return published;
    return pool_
        .spawn_blocking(
            [&]() -> Result<void> {
              auto installed = install::install_job(store_, data_dir_, job_id_, control_, events_);
              if (!installed) return std::unexpected(std::move(installed.error()));
              return {};
            },
            install_worker_failed())
        .get();
  }

 private:
  // One artifact until its file is complete and verified, or the attempts are used up.
  Result<void> fetch(const std::string& artifact_id) {
    download_http::RetryState retry(policy_);
    std::optional<std::vector<std::string>> mirrors;
    std::uint64_t cursor = 0;
    for (;;) {
      std::optional<std::string> source;
      if (mirrors && !mirrors->empty()) source = (*mirrors)[cursor % mirrors->size()];
      auto attempt = settings_.transfer(store_, data_dir_, job_id_, artifact_id, source, *settings_.space_probe,
                                        control_, events_, settings_.test_client);
      if (attempt) return {};
      const auto delay = retry.next_delay(retry_locked_database(std::move(attempt.error()), retry));
      if (!delay) return std::unexpected(delay.error());
      ++cursor;
      if (!mirrors && settings_.archive_host) {
        auto resolved = download_http::resolve_archive_mirrors(store_, job_id_, artifact_id, *settings_.archive_host);
        if (!resolved) return std::unexpected(resolved.error());
        mirrors = std::move(*resolved);
        cursor = 0;
      }
      if (auto published = publish_job_progress(store_, job_id_, events_, 0); !published) return published;
      if (control_.value() != 0) return std::unexpected(download_http::interrupted_error(control_.value()));
      if (download_http::sleep_or_cancel(control_, *delay) == download_http::DelayEnd::control_changed) {
        return std::unexpected(download_http::interrupted_error(control_.value()));
      }
    }
  }

  // A stop that cut a wait short ends the job as stopped rather than with the failure it interrupted.
  std::unexpected<LauncherError> stopped_or(LauncherError error) const {
    if (control_.value() != 0) return std::unexpected(download_http::interrupted_error(control_.value()));
    return std::unexpected(std::move(error));
  }

  const LibraryStore& store_;
  const std::filesystem::path& data_dir_;
  const std::string& job_id_;
  RetryPolicy policy_;
  JobControl& control_;
  const EventSender& events_;
  runtime::BlockingPool& pool_;
  const RunnerSettings& settings_;
};

}  // namespace

JobOutcome run_download_job(const LibraryStore& store, const std::filesystem::path& data_dir, std::string job_id,
                            RetryPolicy policy, JobControl control, const EventSender& events,
                            runtime::BlockingPool& pool, const RunnerSettings& settings) {
  auto result = JobRun(store, data_dir, job_id, policy, control, events, pool, settings).run();
  return {std::move(job_id), std::move(result)};
}

}  // namespace launcher::download
