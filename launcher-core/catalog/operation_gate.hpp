#pragma once
// The application's operation gate: every command that changes state holds its shared side to the end,
// and the orderly shutdown takes its exclusive side, so that it goes on only after each of them has
// finished and no new one can start.
#include <atomic>

#include "base/error.hpp"
#include "runtime/fair_rw_lock.hpp"

namespace launcher {

class OperationGate {
 public:
  using Guard = runtime::FairRwLock::Guard;

  // The shared side for one command, released when the guard is dropped; "APP_CLOSING" once the
  // shutdown has begun, holding nothing.
  Result<Guard> begin_operation();

  // Refuses every later operation, then waits until each running one has released its guard.
  Guard close();

 private:
  std::atomic<bool> closing_{false};
  runtime::FairRwLock lock_;
};

}  // namespace launcher
