#pragma once
// What every wait of the kit shares: a deadline on the monotonic clock, a stop signal, and the
// three ways a wait can end without its value.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "runtime/stop_signal.hpp"

namespace launcher::runtime {

using Clock = std::chrono::steady_clock;

// For the few waits the system leaves without a time limit; they still end on their stop signal.
inline constexpr Clock::time_point no_deadline = Clock::time_point::max();

enum class WaitError {
  closed,     // the other side is gone and nothing more will come
  stopped,    // the stop signal was requested
  timed_out,  // the deadline passed
};

namespace detail {

// Waits with `lock` held until `ready()` is true, the stop signal fires or the deadline passes.
// Readiness wins over stop and time-out when both hold at the same moment.
template <class Ready>
std::expected<void, WaitError> wait_until_ready(std::condition_variable_any& changed,
                                                std::unique_lock<std::mutex>& lock, const StopSignal& stop,
                                                Clock::time_point deadline, Ready ready) {
  const bool is_ready = deadline == no_deadline ? changed.wait(lock, stop.token(), ready)
                                                : changed.wait_until(lock, stop.token(), deadline, ready);
  if (is_ready) return {};
  return std::unexpected(stop.stop_requested() ? WaitError::stopped : WaitError::timed_out);
}

// A shared handle on a channel's state that tells the state when a copy of it appears and when
// one goes away, so that the other side can learn that every sender (or receiver) is gone.
// `State` provides joined(Role) and left(Role).
template <class State, class Role>
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_) state_->joined(Role{});
  }
  Endpoint(const Endpoint& other) : Endpoint(other.state_) {}
  Endpoint(Endpoint&& other) noexcept : state_(std::move(other.state_)) {}
  Endpoint& operator=(Endpoint other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Endpoint() {
    if (state_) state_->left(Role{});
  }

  State& operator*() const { return *state_; }
  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct SenderRole {};
struct ReceiverRole {};

// The part every channel's state shares: its lock, its wake-up, and how many senders and
// receivers still exist.
struct Ends {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::size_t senders = 0;
  std::size_t receivers = 0;

  void joined(SenderRole) { adjust(senders, +1); }
  void left(SenderRole) { adjust(senders, -1); }
  void joined(ReceiverRole) { adjust(receivers, +1); }
  void left(ReceiverRole) { adjust(receivers, -1); }

 private:
  void adjust(std::size_t& count, int by) {
    {
      std::lock_guard lock(mutex);
      count += static_cast<std::size_t>(by);
    }
    changed.notify_all();
  }
};

}  // namespace detail
}  // namespace launcher::runtime
