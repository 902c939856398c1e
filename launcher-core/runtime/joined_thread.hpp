#pragma once
// Threads that their owner waits for. Every thread of the product starts through this header,
// detached_thread.hpp or the blocking pool: a start can fail at the system's thread or memory limit, and
// these say so instead of throwing (the rule of thread_start.hpp), so the caller does the work another way
// or answers for it. The threads themselves start in the runtime's own sources alone.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "runtime/thread_start.hpp"

namespace launcher::runtime {

// A thread started by `start_joined`, or none (default). Dropping it waits for the thread's end.
class JoinedThread {
 public:
  JoinedThread() = default;
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  friend std::optional<JoinedThread> start_joined(std::move_only_function<void()> work);
  explicit JoinedThread(std::jthread thread) : thread_(std::move(thread)) {}
  std::jthread thread_;
};

// Runs `work` on a thread of its own; none, with `work` destroyed unrun, when no thread could start.
std::optional<JoinedThread> start_joined(std::move_only_function<void()> work);

// Runs `work` to its end on a new thread named `name` whose stack holds `stack_bytes`, for work that needs
// more stack than a thread gets by default; the system's error, with `work` unrun, when no such thread
// could start.
std::expected<void, std::error_code> run_with_stack(std::size_t stack_bytes, const char* name,
                                                    std::move_only_function<void()> work);

// The result of work that `start_async` runs. Dropping it, or assigning another over it, waits for the
// thread's end, as a future of std::async does.
template <class T>
class AsyncResult {
 public:
  AsyncResult() = default;
  bool valid() const { return result_.valid(); }
  bool ready() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The work's result, or the exception it threw.
  T get() { return result_.get(); }

 private:
  template <class F>
  friend std::optional<AsyncResult<std::invoke_result_t<F&>>> start_async(F work);
  AsyncResult(std::future<T> result, JoinedThread thread) : result_(std::move(result)), thread_(std::move(thread)) {}
  std::future<T> result_;
  JoinedThread thread_;  // last: joined before the result goes
};

// Runs `work` on a thread of its own, its result kept; none when no thread could start.
template <class F>
std::optional<AsyncResult<std::invoke_result_t<F&>>> start_async(F work) {
  using T = std::invoke_result_t<F&>;
  // The task's shared state is allocated before the start, and can fail like it.
  auto task = try_start([&work] { return std::packaged_task<T()>(std::move(work)); });
  if (!task) return std::nullopt;
  auto result = task->get_future();
  auto thread = start_joined([task = std::move(*task)]() mutable { task(); });
  if (!thread) return std::nullopt;
  return AsyncResult<T>(std::move(result), std::move(*thread));
}

}  // namespace launcher::runtime
