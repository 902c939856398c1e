/*
 * Settles whether a cancel or the returned work ended an operation: the watcher thread and
 * `decide` both write `decided_` under one mutex, and the first to write wins.
 */
#include "updates/update_race.hpp"

namespace launcher::updates {

UpdateRace::UpdateRace(runtime::Watch<std::uint64_t>::Receiver cancel,
                       std::optional<std::chrono::steady_clock::time_point> deadline)
    : cancel_(cancel), cancel_poll_(std::move(cancel)) {
  if (auto started = runtime::start_joined([this, deadline] { watch(deadline); })) watcher_ = std::move(*started);
}

UpdateRace::~UpdateRace() {
  // Without this request, a watcher with no deadline could wait for ever, and the join with it.
  done_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void UpdateRace::watch(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Readiness wins over the time-out in the wait itself: a cancel present at the deadline is a cancel.
  const auto woke = cancel_.changed(done_, deadline.value_or(runtime::no_deadline));
  if (woke) return cancel();
  if (woke.error() == runtime::WaitError::timed_out) stop_.request_stop();
}

void UpdateRace::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (decided_) return;
    decided_ = Outcome::canceled;
  }
  // Stopping follows the decision, so callbacks of the stopping work already find the race closed.
  stop_.request_stop();
}

UpdateRace::Outcome UpdateRace::decide() {
  // A stop requested beforehand turns the wait into a poll, catching a cancel the watcher has not
  // handled yet.
  runtime::StopSignal now;
  now.request_stop();
  const bool canceled = cancel_poll_.changed(now).has_value();
  std::lock_guard lock(mutex_);
  if (!decided_) decided_ = canceled ? Outcome::canceled : Outcome::finished;
  return *decided_;
}

}  // namespace launcher::updates
