/*
 * Hands the work to a new thread and lets it go, leaving nothing to join afterwards.
 */
#include "runtime/detached_thread.hpp"

#include <thread>

#include "runtime/thread_start.hpp"

namespace launcher::runtime {

bool start_detached(std::move_only_function<void()> work) {
  auto thread = try_start([&work] { return std::thread(std::move(work)); });
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace launcher::runtime
