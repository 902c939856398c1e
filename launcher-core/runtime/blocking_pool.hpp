#pragma once
// Threads for work that blocks (store, hashing, extraction, credential calls), so that it never
// holds up the threads that wait on the network, on children or on events.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "runtime/oneshot.hpp"

namespace launcher::runtime {

// "LOCAL_TASK_FAILED": how a task that threw, or never ran because the pool closed, is reported
// unless the caller names its own error.
LauncherError local_task_failed();

// The result of one task. Waiting for it has no time limit: a blocking task always ends.
template <class T>
class BlockingTask {
 public:
  Result<T> get() {
    auto outcome = result_.recv(StopSignal{});
    if (outcome) return std::move(*outcome);
    return std::unexpected(task_failed_);
  }

 private:
  friend class BlockingPool;
  BlockingTask(typename Oneshot<Result<T>>::Receiver result, LauncherError task_failed)
      : result_(std::move(result)), task_failed_(std::move(task_failed)) {}
  typename Oneshot<Result<T>>::Receiver result_;
  LauncherError task_failed_;
};

class BlockingPool {
 public:
  // Threads start on demand, up to `max_threads`; tasks beyond that wait their turn.
  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets running tasks finish; tasks that have not started are dropped (reported as failed).
  ~BlockingPool();

  // `task` returns Result<T>. A task that throws, or never runs (no thread could start for it, or the pool
  // closed first), yields `task_failed` instead of its result; its cause is discarded.
  template <class F>
  auto spawn_blocking(F task, LauncherError task_failed = local_task_failed()) {
    auto never_ran = task_failed;
    return spawn_blocking(std::move(task), std::move(task_failed), std::move(never_ran));
  }

  // The same, with a task that never runs reported as `never_ran`.
  template <class F>
  auto spawn_blocking(F task, LauncherError task_failed, LauncherError never_ran)
      -> BlockingTask<typename std::invoke_result_t<F&>::value_type> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto [sender, receiver] = Oneshot<Result<T>>::open();
    post([task = std::move(task), sender = std::move(sender), task_failed = std::move(task_failed)]() mutable {
      try {
        std::move(sender).send(task());
      } catch (...) {
        std::move(sender).send(std::unexpected(task_failed));
      }
    });
    return BlockingTask<T>(std::move(receiver), std::move(never_ran));
  }

 private:
  void post(std::move_only_function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace launcher::runtime
