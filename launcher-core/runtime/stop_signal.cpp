/*
 * Turns the shared stop state into a timed sleep and a callback registration.
 */
#include "runtime/stop_signal.hpp"

#include <condition_variable>
#include <mutex>

namespace launcher::runtime {

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up goes back to sleep and just a stop or the
  // deadline ends the wait.
  woken.wait_until(lock, token(), deadline, [] { return false; });
  return stop_requested();
}

StopSubscription StopSignal::on_stop(std::function<void()> wake) const {
  return StopSubscription(std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(wake)));
}

}  // namespace launcher::runtime
