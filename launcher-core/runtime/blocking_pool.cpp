#include "runtime/blocking_pool.hpp"

#include "runtime/thread_start.hpp"

namespace launcher::runtime {

LauncherError local_task_failed() { return {codes::LOCAL_TASK_FAILED, "Não foi possível concluir a operação local."}; }

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {
  // Room for every thread now, so that keeping a started one never allocates (and never fails) under the lock.
  threads_.reserve(max_threads_);
}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // Dropping the jobs before joining tells their callers at once that they will not run.
  dropped.clear();
  threads_.clear();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (closing_) return;  // the job is dropped here, which its caller sees as a failed task
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    auto thread = try_start([this] { return std::jthread([this] { work(); }); });
    if (!thread) {
      // No thread for it (the system's thread or memory limit): dropped like a job of a closing pool,
      // outside the lock, so its caller gets its error instead of waiting for a thread that may never free.
      job = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      return;
    }
    threads_.push_back(std::move(*thread));
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    --idle_;
    if (closing_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace launcher::runtime
