// The worker loop of the download queue: one thread that owns every scheduling decision, answers the
// requests of the command bodies, starts a thread per running job and settles each job when it ends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <ranges>
#include <set>

#include "downloads/download.hpp"
#include "downloads/download_internal.hpp"
#include "install/install.hpp"
#include "os/managed_path.hpp"
#include "queue/download_store.hpp"
#include "runtime/joined_thread.hpp"

namespace launcher::download {

// How a job thread reports its end. No outcome: the run threw instead of returning.
struct JobEnd {
  // Identifies the run when there is no outcome, since the job's id travels only inside the
  // outcome.
  std::uint64_t task_id = 0;
  std::optional<JobOutcome> outcome;
};

// Carries no request itself: it tells the loop that one counted request can be taken from the
// channel.
struct RequestPending {};
// Reported once the manager is being destroyed and the counted requests have been taken.
struct RequestsClosed {};
using QueueEvent = std::variant<RequestPending, JobEnd, RequestsClosed>;

// The two sources the worker loop waits on: requests waiting in the bounded channel (counted here once
// they are in it) and job threads that ended. `ended` fires when the loop is over, so no requester waits
// for a reply that will never come.
class QueueSignals {
 public:
  // Must follow a successful send. Counting first could wake the loop for a request that is not in
  // the channel yet.
  void request_posted() {
    change([&] { ++pending_requests_; });
  }
  void close_requests() {
    change([&] { requests_closed_ = true; });
  }
  void job_ended(JobEnd end) {
    change([&] { ended_jobs_.push_back(std::move(end)); });
  }

  // When both sources hold something, each is taken with equal chance.
  QueueEvent next(bool watch_requests, std::mt19937& random) {
    // With requests unwatched, as during shutdown, only the end of a job wakes this wait; posted
    // requests stay counted but untouched.
    std::unique_lock lock(mutex_);
    const auto has_request = [&] { return watch_requests && (pending_requests_ > 0 || requests_closed_); };
    changed_.wait(lock, [&] { return has_request() || !ended_jobs_.empty(); });
    // The coin is tossed only when both sources hold something, so neither a stream of requests
    // nor a burst of ended jobs can starve the other. With a single source ready, that one is
    // taken.
    const bool take_request = has_request() && (ended_jobs_.empty() || std::bernoulli_distribution(0.5)(random));
    if (!take_request) {
      JobEnd end = std::move(ended_jobs_.front());
      ended_jobs_.pop_front();
      return end;
    }
    // Closing is reported after the count reaches zero, so requests posted before the close are
    // handled first. The flag stays set, and each later watched call with no request counted would
    // report it again.
    if (pending_requests_ == 0) return RequestsClosed{};
    --pending_requests_;
    return RequestPending{};
  }

  const runtime::StopSignal& ended() const { return ended_; }

 private:
  // Changes the state under the lock and notifies after releasing it, so the woken loop does not
  // run straight into a held mutex.
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pending_requests_ = 0;
  bool requests_closed_ = false;
  std::deque<JobEnd> ended_jobs_;
  runtime::StopSignal ended_;
};

namespace {

using Notice = std::optional<LauncherError>;

LauncherError worker_failed_error() {
  return {codes::DOWNLOAD_WORKER_FAILED,
          "A transferência foi interrompida por uma falha interna. Você pode tentar novamente."};
}

// The loop's own bookkeeping waits out a locked library instead of ending the manager.
template <class Step>
auto bookkeeping(Step&& step) {
  // The sleep is on the loop's own thread: in the worst case 1 + 2 + 4 = 7 seconds pass in which
  // no request is answered and no ended job is settled. The wait always returns true, so all three
  // retries are used while the library stays locked.
  return retry_database(step, [](auto delay) {
    std::this_thread::sleep_for(delay);
    return true;
  });
}

// Sending consumes the reply, so each one is answered at most once and must not be touched
// afterwards.
template <class Reply, class Value>
void answer(Reply& reply, Value&& value) {
  std::move(reply).send(std::forward<Value>(value));
}

// What the loop keeps for a started job. The stop replies are answered only after the job is
// settled, so a requester learns the final result and not merely that the stop was passed on.
struct RunningJob {
  std::vector<Reply<void>> stop_replies;
  JobControl::Sender control;
  std::uint64_t task_id = 0;
  runtime::JoinedThread thread;
};

// Its state is touched by the loop's thread alone and needs no lock. Job threads work on copies of
// the context and report back only through the signals, so scheduling, requests and settlement
// never overlap.
class QueueLoop {
 public:
  QueueLoop(QueueContext context, runtime::Channel<DownloadRequest>::Receiver requests)
      : c_(std::move(context)), requests_(std::move(requests)), random_(std::random_device{}()) {}

  // Each turn schedules first and then handles one event, because any event may have freed a slot
  // or queued a job. An error from scheduling or from an event ends the loop; a failed request is
  // only answered.
  Result<void> run() {
    for (;;) {
      if (!shutting_down_) {
        if (auto scheduled = schedule(); !scheduled) return abort(scheduled.error());
      }
      auto handled = std::visit([this](auto event) { return handle(std::move(event)); },
                                c_.signals->next(!shutting_down_, random_));
      if (!handled) return abort(handled.error());
      // Shutdown completes when the last running job has been settled. If none was running, this
      // is reached in the same turn that began the shutdown.
      if (shutting_down_ && running_.empty()) {
        if (shutdown_reply_) {
          answer(*shutdown_reply_, shutdown_error_ ? Result<void>(std::unexpected(*shutdown_error_)) : Result<void>());
        }
        return {};
      }
    }
  }

 private:
  // Stops every job thread without settling it: the stored statuses stay until the next start pauses them.
  std::unexpected<LauncherError> abort(LauncherError error) {
    // Two passes: every job is told to stop before the first join, so they wind down at the same
    // time instead of one after another.
    for (auto& [id, job] : running_) job.control.stop(StopMode::pause);
    for (auto& [id, job] : running_) {
      if (job.thread.joinable()) job.thread.join();
    }
    running_.clear();
    return std::unexpected(std::move(error));
  }

  // Starts queued jobs in list order until the limit is reached. With a limit of 2, one job
  // running and three queued, the first queued job starts and the loop breaks at the second.
  Result<void> schedule() {
    const auto concurrency = bookkeeping([&] { return download_store::read_concurrency(c_.store); });
    if (!concurrency) return std::unexpected(concurrency.error());
    const auto jobs = bookkeeping([&] { return download_store::list_jobs(c_.store); });
    if (!jobs) return std::unexpected(jobs.error());
    for (const auto& job : *jobs) {
      if (job.status != DownloadStatus::queued) continue;
      if (running_.size() >= *concurrency) break;
      // A job whose thread is not settled yet is never started a second time, whatever its stored
      // status says.
      if (running_.contains(job.id)) continue;
      if (auto started = start(job.id); !started) return started;
    }
    return {};
  }

  // The stored status moves to downloading and is published before the thread exists, so the job's
  // own events cannot arrive ahead of that state. A failure in either step ends the whole loop
  // through the caller.
  Result<void> start(const std::string& job_id) {
    const auto moved = bookkeeping([&] {
      return download_store::transition_download(c_.store, job_id, DownloadStatus::downloading, std::nullopt);
    });
    if (!moved) return moved;
    if (auto published = publish(job_id); !published) return published;
    auto [control, job_control] = JobControl::create();
    const auto task_id = next_task_id_++;
    // The thread gets its own copy of the context, whose signals are shared, so reporting the end
    // does not depend on the loop object.
    auto thread = runtime::start_joined([c = c_, job_id, task_id, job_control = std::move(job_control)]() mutable {
      JobEnd end{task_id, std::nullopt};
      try {
        end.outcome = run_download_job(c.store, c.data_dir, job_id, c.policy, std::move(job_control), c.events, *c.pool,
                                       c.settings);
      } catch (...) {
        // Settled as a failed worker; the loop finds the job by its task id.
      }
      // Outside the try block, so a returned outcome and a thrown exception both reach the loop.
      // Without this report the job would hold its slot forever and a shutdown would never
      // complete.
      c.signals->job_ended(std::move(end));
    });
    // No thread could start (the system's limits): the job ends as a worker that failed at once.
    if (!thread) c_.signals->job_ended(JobEnd{task_id, std::nullopt});
    // The end of the job may already be waiting in the signals here. That is harmless: only this
    // thread takes events, and it does so after the entry is stored.
    running_.emplace(
        job_id, RunningJob{{}, std::move(control), task_id, thread ? std::move(*thread) : runtime::JoinedThread()});
    return {};
  }

  Result<void> publish(std::string_view job_id) {
    return bookkeeping([&] { return publish_job_state(c_.store, job_id, c_.events); });
  }

  Result<void> handle(RequestsClosed) {
    begin_shutdown(std::nullopt);
    return {};
  }

  // The stop signal passed here is a fresh one that nobody fires. The receive does not need it,
  // because a request is counted only after it has entered the channel.
  Result<void> handle(RequestPending) {
    auto request = requests_.recv(runtime::StopSignal{});
    if (!request) return {};
    std::visit([this](auto& r) { handle_request(r); }, *request);
    return {};
  }

  // Settles one ended job: take it out of the running set, join its thread, store the final state,
  // publish it, then answer whoever asked for the stop. Erasing it first frees the slot for the
  // next scheduling turn.
  Result<void> handle(JobEnd end) {
    auto entry = end.outcome
                     ? running_.find(end.outcome->job_id)
                     : std::ranges::find_if(running_, [&](const auto& e) { return e.second.task_id == end.task_id; });
    // An end that matches no running job means the bookkeeping is broken, so the loop stops with
    // an error instead of going on.
    if (entry == running_.end()) return std::unexpected(manager_stopped_error());
    const std::string job_id = entry->first;
    const Result<void> result = end.outcome ? std::move(end.outcome->result) : std::unexpected(worker_failed_error());
    RunningJob job = std::move(entry->second);
    running_.erase(entry);
    // The join comes before settlement, so the thread is gone by the time the job's final state is
    // worked out.
    if (job.thread.joinable()) job.thread.join();  // none when it could not start

    const auto notice =
        bookkeeping([&] { return settle_job_outcome(c_.store, c_.data_dir, job_id, job.control.value(), result); });
    if (!notice) return std::unexpected(notice.error());
    // A job paused only to make room goes back to the queue. The mark is erased in any case, so it
    // cannot affect a later run of the same job.
    if (preempted_.erase(job_id) > 0) {
      if (auto requeued = requeue_if_paused(job_id); !requeued) return requeued;
    }
    if (auto published = publish(job_id); !published) return published;
    if (*notice) c_.events.send(DownloadManagerError{**notice});
    // Keeps the first notice raised during shutdown; notices of jobs that end later do not replace
    // it in the shutdown reply.
    if (shutting_down_ && !shutdown_error_) shutdown_error_ = *notice;
    for (auto& reply : job.stop_replies) {
      answer(reply, *notice ? Result<void>(std::unexpected(**notice)) : Result<void>());
    }
    return {};
  }

  // The job may have finished, failed or been canceled before the pause took hold; only one that
  // really settled as paused is queued again.
  Result<void> requeue_if_paused(const std::string& job_id) {
    const auto job = bookkeeping([&] { return download_store::load_job(c_.store, job_id); });
    if (!job) return std::unexpected(job.error());
    if (job->status != DownloadStatus::paused) return {};
    return bookkeeping(
        [&] { return download_store::transition_download(c_.store, job_id, DownloadStatus::queued, std::nullopt); });
  }

  // Request handlers call the store directly, without the retries of the loop's bookkeeping: a
  // locked library comes back to the requester as an error and does not hold up the loop.
  void handle_request(Enqueue& r) {
    answer(r.reply, download_store::enqueue_download_in_transaction(c_.store, r.manifest));
  }

  // Runs on the pool but is waited for here, which keeps the captured references valid and means
  // no other event is handled meanwhile.
  void handle_request(Refresh& r) {
    answer(r.reply, c_.pool
                        ->spawn_blocking(
                            [&] { return refresh_job_source(c_.store, c_.data_dir, r.job_id, c_.events, r.manifest); },
                            manager_stopped_error())
                        .get());
  }

  void handle_request(Stop& r) {
    // An explicit stop overrides preemption. If the mark stayed, a job the user paused would
    // return to the queue as soon as it settled.
    preempted_.erase(r.job_id);
    if (const auto running = running_.find(r.job_id); running != running_.end()) {
      auto& job = running->second;
      // A cancel under way cannot be weakened to a pause. The other direction is allowed: a cancel
      // after a pause replaces it.
      if (job.control.value() == static_cast<std::uint8_t>(StopMode::cancel) && r.mode == StopMode::pause) {
        answer(r.reply, fail(codes::DOWNLOAD_CANCELED, "O cancelamento deste download já está em andamento."));
        return;
      }
      job.control.stop(r.mode);
      // The reply is parked until the job thread has ended and been settled. Several stops of one
      // job each add their own reply.
      job.stop_replies.push_back(std::move(r.reply));
      return;
    }
    auto stopped = c_.pool
                       ->spawn_blocking([&] { return cancel_job(c_.store, c_.data_dir, r.job_id, r.mode); },
                                        manager_stopped_error())
                       .get();
    // An idle job has no thread whose end would publish its state, so that is done here, and only
    // if the stop succeeded.
    answer(r.reply, stopped ? publish_job_state(c_.store, r.job_id, c_.events) : std::move(stopped));
  }

  // Only changes the stored status; the next turn of the loop starts the job if a slot is free.
  void handle_request(Resume& r) {
    auto resumed = download_store::transition_download(c_.store, r.job_id, DownloadStatus::queued, std::nullopt);
    answer(r.reply, resumed ? publish_job_state(c_.store, r.job_id, c_.events) : std::move(resumed));
  }

  void handle_request(SetConcurrency& r) { answer(r.reply, download_store::set_concurrency(c_.store, r.concurrency)); }

  void handle_request(Remove& r) {
    auto ids = std::move(r.job_ids);
    // Removing duplicates works on neighbours only, hence the sort: b, a, b becomes a, b, b and
    // then a, b.
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    // One running job refuses the whole request, and none of the other ids is removed.
    if (std::ranges::any_of(ids, [&](const auto& id) { return running_.contains(id); })) {
      answer(r.reply, fail(codes::DOWNLOAD_STILL_ACTIVE,
                           "Só downloads concluídos ou cancelados saem da lista. Cancele este antes."));
      return;
    }
    answer(r.reply, removed_count(ids));
  }

  void handle_request(Clear& r) {
    const auto jobs = download_store::list_jobs(c_.store);
    if (!jobs) {
      answer(r.reply, std::unexpected(jobs.error()));
      return;
    }
    const auto finished = [](DownloadStatus s) { return s == DownloadStatus::ready || s == DownloadStatus::canceled; };
    std::vector<std::string> ids;
    for (const auto& job : *jobs) {
      // The requested statuses can only narrow the choice: asking for paused jobs removes none. A
      // finished status is not enough while the job's thread is still to be settled.
      if (finished(job.status) && std::ranges::find(r.statuses, job.status) != r.statuses.end() &&
          !running_.contains(job.id)) {
        ids.push_back(job.id);
      }
    }
    answer(r.reply, removed_count(ids));
  }

  void handle_request(Move& r) {
    // Clamped because the size type may be narrower than 64 bits, where a plain cast would wrap a
    // huge position round to a small one.
    const auto position = static_cast<std::size_t>(std::min<std::uint64_t>(r.position, SIZE_MAX));
    auto moved = download_store::move_download(c_.store, r.job_id, position);
    answer(r.reply, moved ? publish_job_state(c_.store, r.job_id, c_.events) : std::move(moved));
  }

  void handle_request(Prioritize& r) { answer(r.reply, prioritize(r.job_id)); }

  void handle_request(Shutdown& r) { begin_shutdown(std::move(r.reply)); }

  Result<std::uint64_t> removed_count(const std::vector<std::string>& ids) {
    auto removed = download_store::remove_download(c_.store, ids);
    if (!removed) return std::unexpected(removed.error());
    return *removed;
  }

  // Moves the job to the front, queues it if it was paused or failed, and pauses one running job
  // if no slot is free. With a limit of 2, A and B downloading and C prioritized, the list reads
  // C, A, B; B is paused, and once it settles it is queued again while C takes the slot.
  Result<void> prioritize(const std::string& job_id) {
    if (auto moved = download_store::move_download(c_.store, job_id, 0); !moved) return moved;
    auto job = download_store::load_job(c_.store, job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status == DownloadStatus::error || job->status == DownloadStatus::paused) {
      auto requeued = download_store::transition_download(c_.store, job_id, DownloadStatus::queued, std::nullopt);
      if (!requeued) return requeued;
    }
    if (auto published = publish_job_state(c_.store, job_id, c_.events); !published) return published;
    // Loaded again, since the status may have just changed to queued.
    job = download_store::load_job(c_.store, job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != DownloadStatus::queued || running_.contains(job_id)) return {};
    const auto concurrency = download_store::read_concurrency(c_.store);
    if (!concurrency) return std::unexpected(concurrency.error());
    // With a slot free nobody has to give way; the next turn of the loop starts the job.
    if (running_.size() < *concurrency) return {};
    const auto jobs = download_store::list_jobs(c_.store);
    if (!jobs) return std::unexpected(jobs.error());
    // Searched from the end of the list, so the running job with the lowest priority gives way.
    // Jobs already asked to stop are passed over, and the break limits the cost to one job.
    for (const auto& candidate : std::views::reverse(*jobs)) {
      const auto running = running_.find(candidate.id);
      if (candidate.status == DownloadStatus::downloading && running != running_.end() &&
          running->second.control.value() == 0 && !preempted_.contains(candidate.id)) {
        running->second.control.stop(StopMode::pause);
        preempted_.insert(candidate.id);
        break;
      }
    }
    return {};
  }

  // Running jobs are paused so that they can be resumed later, except those being canceled, whose
  // cancel must still go through. The loop returns only after each of them has ended.
  void begin_shutdown(std::optional<Reply<void>> reply) {
    shutting_down_ = true;
    if (reply) shutdown_reply_ = std::move(reply);
    for (auto& [id, job] : running_) {
      if (job.control.value() != static_cast<std::uint8_t>(StopMode::cancel)) job.control.stop(StopMode::pause);
    }
  }

  QueueContext c_;
  runtime::Channel<DownloadRequest>::Receiver requests_;
  std::mt19937 random_;
  std::map<std::string, RunningJob> running_;
  // Jobs paused to make room for a prioritized one, to be queued again when they settle.
  std::set<std::string> preempted_;
  std::uint64_t next_task_id_ = 0;
  bool shutting_down_ = false;
  std::optional<Reply<void>> shutdown_reply_;
  std::optional<LauncherError> shutdown_error_;
};

}  // namespace

// The wait of the worker loop on its two sources; requests are not watched while it shuts down.
QueueEvent next_queue_event(QueueSignals& signals, bool watch_requests, std::mt19937& random) {
  return signals.next(watch_requests, random);
}

Result<void> run_download_queue(QueueContext context, runtime::Channel<DownloadRequest>::Receiver requests) {
  return QueueLoop(std::move(context), std::move(requests)).run();
}

Result<void> download_worker_task(QueueContext context, runtime::Channel<DownloadRequest>::Receiver requests) {
  // Copied before the context is moved into the loop: the guard below and the error event still
  // need both after the loop has returned.
  const auto signals = context.signals;
  const auto events = context.events;
  // The end is signalled whatever happens, so that no requester waits for a loop that is gone.
  const std::unique_ptr<QueueSignals, void (*)(QueueSignals*)> end_signal(
      signals.get(), [](QueueSignals* ending) { ending->ended().request_stop(); });
  auto result = run_download_queue(std::move(context), std::move(requests));
  if (!result) events.send(DownloadManagerError{result.error()});
  return result;
}

LauncherError manager_stopped_error() {
  return {codes::DOWNLOAD_MANAGER_STOPPED,
          "O gerenciador de downloads está encerrado. Reabra o aplicativo para continuar."};
}

bool DownloadWorker::finished() const { return result_.ready(); }

// Waits for the loop to end. An exception thrown in the worker comes out here, which is why the
// shutdown wraps this call.
Result<void> DownloadWorker::join() { return result_.get(); }

DownloadManager::DownloadManager(LibraryStore store, std::filesystem::path data_dir, RetryPolicy policy,
                                 RunnerSettings settings)
    : context_{std::move(store),
               std::move(data_dir),
               policy,
               std::move(settings),
               open_event_channel(),
               std::make_shared<runtime::BlockingPool>(8),
               std::make_shared<QueueSignals>()} {
  // The channel opens together with the manager, so the receiving end waits here until the worker
  // is started and takes it.
  auto [sender, receiver] = runtime::Channel<DownloadRequest>::open(request_capacity);
  requests_ = std::move(sender);
  receiver_ = std::move(receiver);
}

Result<std::unique_ptr<DownloadManager>> DownloadManager::create(LibraryStore store, std::filesystem::path data_dir,
                                                                 RetryPolicy policy, RunnerSettings settings) {
  if (auto made = managed_path::create_private_folders(data_dir); !made) return std::unexpected(made.error());
  return std::unique_ptr<DownloadManager>(
      new DownloadManager(std::move(store), std::move(data_dir), policy, std::move(settings)));
}

Result<std::unique_ptr<DownloadManager>> DownloadManager::with_default_policy(LibraryStore store,
                                                                              std::filesystem::path data_dir) {
  return create(std::move(store), std::move(data_dir), RetryPolicy{});
}

// Wakes the loop, which then pauses its running jobs and returns; nothing is joined in this body.
DownloadManager::~DownloadManager() { context_.signals->close_requests(); }

const runtime::StopSignal& DownloadManager::ended_signal() const { return context_.signals->ended(); }

// The send may wait for room among the 64 places, and the end signal breaks that wait. False means
// that the request was not handed over and no answer will come.
bool DownloadManager::post(DownloadRequest request) const {
  if (!requests_.send(std::move(request), context_.signals->ended())) return false;
  context_.signals->request_posted();
  return true;
}

// Leaves the slot empty while the started flag stays set, so a later attempt to ensure a worker
// reports a stopped manager.
std::optional<DownloadWorker> DownloadManager::take_worker() {
  std::lock_guard lock(worker_mutex_);
  return std::exchange(worker_, std::nullopt);
}

Result<void> DownloadManager::shut_down_worker() {
  // Held until the worker is joined, so nobody can start or take a worker in the middle of a
  // shutdown. A second shutdown finds the slot empty and succeeds at once.
  std::lock_guard lock(worker_mutex_);
  auto worker = std::exchange(worker_, std::nullopt);
  if (!worker) return {};
  // A worker that threw ended as if stopped.
  const auto join = [&]() -> Result<void> {
    try {
      return worker->join();
    } catch (...) {
      return std::unexpected(manager_stopped_error());
    }
  };
  if (worker->finished()) return join();
  auto [reply, answer] = runtime::Oneshot<Result<void>>::open();
  // A closed channel or a reply dropped unanswered: the loop has ended on its own (it may be returning
  // still), and its result says why, such as the library error it ended with.
  if (!post(Shutdown{std::move(reply)})) return join();
  auto kept = answer.recv(runtime::StopSignal{});
  if (!kept) return join();
  // The reply is sent just before the loop returns, so the thread is still joined here. An error
  // from the loop itself takes precedence over the one in the reply.
  auto ended = join();
  if (!ended) return ended;
  return std::move(*kept);
}

Result<void> ensure_download_worker(DownloadManager& manager) {
  std::lock_guard lock(manager.worker_mutex_);
  // The worker starts once in a manager's life. If it has ended or been taken, the answer is an
  // error and not a restart, because its receiver is gone.
  if (manager.worker_started_) {
    if (!manager.worker_ || manager.worker_->finished()) return std::unexpected(manager_stopped_error());
    return {};
  }
  // Recovery and the pausing of stored running downloads must finish before the loop starts, since
  // the loop would otherwise change the same jobs. Both come before the started flag is set, so a
  // failure here can be tried again.
  auto swept = manager.context_.pool
                   ->spawn_blocking(
                       [&]() -> Result<void> {
                         auto recovered =
                             install::recover_installations(manager.context_.store, manager.context_.data_dir);
                         if (!recovered) return std::unexpected(recovered.error());
                         return {};
                       },
                       manager_stopped_error())
                   .get();
  if (!swept) return swept;
  if (auto paused = download_store::pause_running_downloads(manager.context_.store); !paused) return paused;
  std::optional<runtime::Channel<DownloadRequest>::Receiver> receiver;
  {
    std::lock_guard receiver_lock(manager.receiver_mutex_);
    receiver.swap(manager.receiver_);
  }
  if (!receiver) return std::unexpected(manager_stopped_error());
  manager.worker_started_ = true;
  auto result = runtime::start_async([context = manager.context_, requests = std::move(*receiver)]() mutable {
    return download_worker_task(std::move(context), std::move(requests));
  });
  if (!result) {
    manager.context_.signals->ended().request_stop();  // the loop never ran: nothing waits for it
    return std::unexpected(worker_failed_error());
  }
  manager.worker_ = DownloadWorker(std::move(*result));
  return {};
}

}  // namespace launcher::download
