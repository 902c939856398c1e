#pragma once
// The download manager: one worker loop that owns the queue's scheduling, one thread per running job
// (the job runner), and the settlement that decides a job's stored state when its work ends.
//
// Command bodies talk to the manager only through `DownloadManager::request`; every request carries a
// one-shot reply. The queue itself lives in the library database (download_store); the loop keeps in
// memory only which jobs run and why they were asked to stop.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/records/download.hpp"
#include "base/records/manifest.hpp"
#include "catalog/api.hpp"
#include "catalog/store.hpp"
#include "downloads/download_mirrors.hpp"
#include "downloads/download_transfer.hpp"
#include "install/archive/space_probe.hpp"
#include "queue/download_events.hpp"
#include "queue/download_retry.hpp"
#include "queue/job_control.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/joined_thread.hpp"
#include "runtime/oneshot.hpp"

namespace launcher::download {

using download_http::RetryPolicy;

// One attempt at one artifact, as `download_http::transfer_artifact` makes it. Tests wrap the real one.
using ArtifactTransfer = std::function<std::expected<download_http::VerifiedArtifact, download_http::TransferFailure>(
    const LibraryStore&, const std::filesystem::path&, std::string_view, std::string_view,
    const std::optional<std::string>&, const SpaceProbe&, const JobControl&, const EventSender&,
    const download_http::TestClientSettings&)>;

// What every job run shares beyond its retry policy.
struct RunnerSettings {
  std::optional<download_http::ArchiveHostSettings> archive_host = download_http::builtin_archive_host();
  const SpaceProbe* space_probe = &install::available_space_probe;
  ArtifactTransfer transfer = download_http::transfer_artifact;
  // Tests only: the artifact transfers' trust and addresses (the metadata requests take theirs from
  // `archive_host`). No setting or command of the system fills it.
  download_http::TestClientSettings test_client{};
};

// Requests. Each carries its reply; `DownloadManager::request` fills it in.

template <class T>
using Reply = runtime::Oneshot<Result<T>>::Sender;

struct Enqueue {
  using Value = DownloadJob;
  InstallManifest manifest;
  Reply<Value> reply{};
};
struct Refresh {
  using Value = DownloadJob;
  std::string job_id;
  InstallManifest manifest;
  Reply<Value> reply{};
};
struct Stop {
  using Value = void;
  std::string job_id;
  StopMode mode;
  Reply<Value> reply{};
};
struct Resume {
  using Value = void;
  std::string job_id;
  Reply<Value> reply{};
};
struct SetConcurrency {
  using Value = void;
  std::uint8_t concurrency;
  Reply<Value> reply{};
};
struct Remove {
  using Value = std::uint64_t;
  std::vector<std::string> job_ids;
  Reply<Value> reply{};
};
struct Clear {
  using Value = std::uint64_t;
  std::vector<DownloadStatus> statuses;
  Reply<Value> reply{};
};
struct Move {
  using Value = void;
  std::string job_id;
  std::uint64_t position;
  Reply<Value> reply{};
};
struct Prioritize {
  using Value = void;
  std::string job_id;
  Reply<Value> reply{};
};
struct Shutdown {
  using Value = void;
  Reply<Value> reply{};
};

using DownloadRequest =
    std::variant<Enqueue, Refresh, Stop, Resume, SetConcurrency, Remove, Clear, Move, Prioritize, Shutdown>;

// "DOWNLOAD_MANAGER_STOPPED": the answer of a manager whose worker loop has ended.
LauncherError manager_stopped_error();

class QueueSignals;

// What the worker loop and each job thread share.
struct QueueContext {
  LibraryStore store;
  std::filesystem::path data_dir;
  RetryPolicy policy;
  RunnerSettings settings;
  EventSender events;
  std::shared_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<QueueSignals> signals;
};

// The worker loop's thread; the orderly shutdown takes it and waits for the loop's result.
class DownloadWorker {
 public:
  explicit DownloadWorker(runtime::AsyncResult<Result<void>> result) : result_(std::move(result)) {}
  bool finished() const;
  Result<void> join();

 private:
  runtime::AsyncResult<Result<void>> result_;
};

class DownloadManager {
 public:
  // Creates the data directory with its missing parents ("FILESYSTEM_ERROR" when it cannot).
  static Result<std::unique_ptr<DownloadManager>> create(LibraryStore store, std::filesystem::path data_dir,
                                                         RetryPolicy policy, RunnerSettings settings = {});
  // Waits of 1 s doubling up to 30 s, 60 s in all since the last progress, 0.5 s of jitter, 5 attempts.
  static Result<std::unique_ptr<DownloadManager>> with_default_policy(LibraryStore store,
                                                                      std::filesystem::path data_dir);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  // Closes the request side, so a running loop pauses its jobs and ends, and waits for it.
  ~DownloadManager();

  // Every event sent after this call.
  EventReceiver subscribe() const { return context_.events.subscribe(); }

  // Checks that the worker runs, sends the request (waiting while `request_capacity` are pending, with
  // no time limit) and waits for its reply. "DOWNLOAD_MANAGER_STOPPED" when no worker runs, when the
  // channel is closed, or when the reply is dropped unanswered.
  template <class Request>
  Result<typename Request::Value> request(Request request) const {
    if (!worker_running()) return std::unexpected(manager_stopped_error());
    auto [reply, answer] = runtime::Oneshot<Result<typename Request::Value>>::open();
    request.reply = std::move(reply);
    if (!post(DownloadRequest{std::move(request)})) return std::unexpected(manager_stopped_error());
    auto value = answer.recv(ended_signal());
    if (!value) return std::unexpected(manager_stopped_error());
    return std::move(*value);
  }

  // One request each, answered as the worker loop answers it.
  Result<DownloadJob> enqueue(InstallManifest manifest) const;
  // Reads the job here and refuses any status but "paused" and "error" before the catalog API is asked
  // for the game's manifest.
  Result<DownloadJob> refresh(const api::ApiClient& client, std::string_view job_id) const;
  Result<void> pause(std::string_view job_id) const;
  Result<void> cancel(std::string_view job_id) const;
  Result<void> resume(std::string_view job_id) const;
  Result<void> set_concurrency(std::uint8_t value) const;
  Result<std::uint64_t> remove(std::vector<std::string> job_ids) const;
  Result<std::uint64_t> clear(std::vector<DownloadStatus> statuses) const;
  Result<void> move_job(std::string_view job_id, std::uint64_t index) const;
  Result<void> prioritize(std::string_view job_id) const;

  // The worker's thread, once; none before the start or after it was taken.
  std::optional<DownloadWorker> take_worker();

  // The orderly shutdown's download step: under the worker-handle lock, takes the worker, sends
  // `Shutdown` itself (not through `request`, which would take that lock again) unless the worker has
  // already ended, and waits for the reply and for the worker's end. A worker that ended on its own, also
  // one still returning, answers with its own result. Without a worker: success.
  Result<void> shut_down_worker();

 private:
  friend Result<void> ensure_download_worker(DownloadManager& manager);
  DownloadManager(LibraryStore store, std::filesystem::path data_dir, RetryPolicy policy, RunnerSettings settings);
  bool post(DownloadRequest request) const;
  // Under the worker-handle lock, held for this check only.
  bool worker_running() const;
  // Fires when the worker loop has ended: a request still waiting in the channel then gets no reply.
  const runtime::StopSignal& ended_signal() const;

  QueueContext context_;
  runtime::Channel<DownloadRequest>::Sender requests_;
  std::mutex receiver_mutex_;
  std::optional<runtime::Channel<DownloadRequest>::Receiver> receiver_;
  mutable std::mutex worker_mutex_;
  std::optional<DownloadWorker> worker_;
  bool worker_started_ = false;
};

// The first call sweeps interrupted installations, pauses the jobs an earlier run left running and starts
// the worker loop; later calls do nothing while it runs and fail once it has ended.
Result<void> ensure_download_worker(DownloadManager& manager);

}  // namespace launcher::download
