#pragma once
// A read-write lock that serves waiters in arrival order: a waiting writer holds back every reader
// that asks after it, so a stream of readers cannot starve a writer (and the reverse).
#include <list>

#include "runtime/wait.hpp"

namespace launcher::runtime {

class FairRwLock {
  struct Waiter {
    bool writer;
    bool granted = false;
  };

 public:
  // Releases its side of the lock when dropped.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

   private:
    friend class FairRwLock;
    Guard(FairRwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
    FairRwLock* lock_ = nullptr;
    bool writer_ = false;
  };

  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  // Never `closed`. A wait that is stopped or times out leaves the queue as if it never came.
  std::expected<Guard, WaitError> read(const StopSignal& stop, Clock::time_point deadline = no_deadline);
  std::expected<Guard, WaitError> write(const StopSignal& stop, Clock::time_point deadline = no_deadline);

 private:
  std::expected<Guard, WaitError> acquire(bool writer, const StopSignal& stop, Clock::time_point deadline);
  void release(bool writer);
  void grant_in_order();  // with mutex_ held

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::list<Waiter> queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace launcher::runtime
