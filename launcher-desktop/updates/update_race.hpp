#pragma once
// The race of a running check or download against the cancel signal and, for the check, a deadline.
// The work runs on the caller's thread with `stop()`; a watcher thread stops it at once when the cancel
// counter changes or the deadline passes. A cancel decides the race at once: from then on no callback
// of the work changes the update state. A passed deadline only stops the work, so that a result the
// work already has still counts; the work cut short by it answers its own failure.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/joined_thread.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/watch.hpp"

namespace launcher::updates {

class UpdateRace {
 public:
  enum class Outcome { finished, canceled };

  // `cancel` was subscribed after the update-operation lock was taken.
  UpdateRace(runtime::Watch<std::uint64_t>::Receiver cancel,
             std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the watcher.
  ~UpdateRace();
  UpdateRace(const UpdateRace&) = delete;
  UpdateRace& operator=(const UpdateRace&) = delete;

  // False when the watcher's thread could not start: nothing would stop the work, so it must not run.
  bool watching() const { return watcher_.joinable(); }

  // Handed to the work: requested at a cancel or once the deadline has passed.
  const runtime::StopSignal& stop() const { return stop_; }

  // Runs `change` unless the race is decided; a decision waits for a running change.
  template <class F>
  void while_open(F&& change) {
    std::lock_guard lock(mutex_);
    if (!decided_) change();
  }

  // Called once the work has returned. The cancel is looked at first, so a cancel and a result that are
  // ready together count as a cancel; any other result counts, also one that came with the deadline.
  Outcome decide();

 private:
  void watch(std::optional<std::chrono::steady_clock::time_point> deadline);
  void cancel();

  runtime::Watch<std::uint64_t>::Receiver cancel_;
  runtime::Watch<std::uint64_t>::Receiver cancel_poll_;  // a copy that looks without waiting
  runtime::StopSignal stop_;
  runtime::StopSignal done_;  // ends the watcher
  std::mutex mutex_;
  std::optional<Outcome> decided_;
  runtime::JoinedThread watcher_;
};

}  // namespace launcher::updates
