#pragma once
// Cancellation shared by everyone working on one job. Copies share the same state: stopping one
// copy stops them all. Waits that watch a signal wake as soon as it is stopped.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace launcher::runtime {

// Keeps a wake callback registered; dropping it unregisters. If the callback is running on another
// thread at that moment, the destructor waits for it to return, so whatever the callback touches
// (a curl multi handle, a condition variable) may be destroyed right after.
class StopSubscription {
 public:
  StopSubscription() = default;
  explicit StopSubscription(std::unique_ptr<std::stop_callback<std::function<void()>>> callback)
      : callback_(std::move(callback)) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class StopSignal {
 public:
  StopSignal() = default;

  // Idempotent. Runs every registered wake callback on this thread before returning.
  void request_stop() const { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

  // True when the signal was stopped, false when the time ran out first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  // `wake` runs once when stop is requested (at once, on this thread, if it already was).
  // It must not block: it only nudges a waiter, for instance through curl_multi_wakeup.
  [[nodiscard]] StopSubscription on_stop(std::function<void()> wake) const;

  // For std::condition_variable_any waits that watch this signal.
  std::stop_token token() const { return source_.get_token(); }

 private:
  // std::stop_source is itself a shared handle, which gives copies their shared state.
  mutable std::stop_source source_;
};

}  // namespace launcher::runtime
