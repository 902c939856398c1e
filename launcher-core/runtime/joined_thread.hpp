#pragma once
// Threads that their owner waits for. Every thread of the product starts through this header,
// detached_thread.hpp or the blocking pool: a start can fail at the system's thread or memory limit, and
// these say so instead of throwing, so the caller does the work another way or answers for it.
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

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
inline std::optional<JoinedThread> start_joined(std::move_only_function<void()> work) {
  try {
    return JoinedThread(std::jthread(std::move(work)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Runs `work` on a thread of its own, its result kept in the future; none when no thread could start.
template <class F>
std::optional<std::future<std::invoke_result_t<F&>>> start_async(F work) {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace launcher::runtime
