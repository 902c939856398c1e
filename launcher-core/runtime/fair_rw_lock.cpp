/*
 * Shares a lock between readers and writers strictly in order of arrival. Each caller queues a
 * waiter, grant_in_order marks those that may enter, and the guard's release runs it again for the
 * next ones. The queue and both holder fields change under mutex_.
 */
#include "runtime/fair_rw_lock.hpp"

#include <utility>

namespace launcher::runtime {

// A moved-from guard holds null, so each grant is released once.
FairRwLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), writer_(other.writer_) {}

FairRwLock::Guard& FairRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->release(writer_);
    lock_ = std::exchange(other.lock_, nullptr);
    writer_ = other.writer_;
  }
  return *this;
}

FairRwLock::Guard::~Guard() {
  if (lock_) lock_->release(writer_);
}

std::expected<FairRwLock::Guard, WaitError> FairRwLock::read(const StopSignal& stop, Clock::time_point deadline) {
  return acquire(false, stop, deadline);
}

std::expected<FairRwLock::Guard, WaitError> FairRwLock::write(const StopSignal& stop, Clock::time_point deadline) {
  return acquire(true, stop, deadline);
}

std::expected<FairRwLock::Guard, WaitError> FairRwLock::acquire(bool writer, const StopSignal& stop,
                                                                Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto me = queue_.insert(queue_.end(), Waiter{writer});
  grant_in_order();
  auto granted = detail::wait_until_ready(changed_, lock, stop, deadline, [&] { return me->granted; });
  if (granted) {
    queue_.erase(me);
    return Guard(this, writer);
  }
  queue_.erase(me);
  // A writer that gives up may have been the one holding back the readers behind it.
  grant_in_order();
  lock.unlock();
  changed_.notify_all();
  return std::unexpected(granted.error());
}

// Holders are counted when granted, not when their thread wakes, so nobody slips in between. With
// one reader inside and a writer then a reader queued, the scan stops at the writer; the later
// reader waits until that writer releases.
void FairRwLock::grant_in_order() {
  for (auto& waiter : queue_) {
    if (waiter.granted) continue;
    if (writer_) return;
    if (waiter.writer) {
      if (readers_ == 0) {
        waiter.granted = true;
        writer_ = true;
      }
      return;
    }
    waiter.granted = true;
    ++readers_;
  }
}

void FairRwLock::release(bool writer) {
  {
    std::lock_guard lock(mutex_);
    if (writer) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_in_order();
  }
  changed_.notify_all();
}

}  // namespace launcher::runtime
