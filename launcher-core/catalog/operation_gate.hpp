#pragma once
// The application's operation gate: every command that changes state holds the shared side of the
// operation lock to the end, and the orderly shutdown takes its exclusive side, so that it goes on only
// after each of them has finished and no new one can start.
#include <atomic>
#include <cstdint>

#include "base/error.hpp"
#include "runtime/fair_rw_lock.hpp"

namespace launcher {

// The shutdown state: 0 running, 1 shutting down, 2 finished. It only moves forward.
using ShutdownState = std::atomic<std::uint8_t>;

// "APP_CLOSING": what a gated command gets once the shutdown has begun.
LauncherError app_closing_error();

// The pass of one gated command: the shared side of the operation lock, held until it is dropped.
using OperationGuard = runtime::FairRwLock::Guard;

// A view of the application's operation lock and shutdown state; cheap to copy, it owns neither.
class OperationGate {
 public:
  OperationGate(runtime::FairRwLock& operation_lock, const ShutdownState& shutdown_state)
      : lock_(&operation_lock), state_(&shutdown_state) {}

  // The shared side for one command, released when the guard is dropped. The state is read after the
  // shared side is taken, so a command queued behind the shutdown learns "APP_CLOSING" only once the
  // shutdown lets go of the lock.
  Result<OperationGuard> begin_operation() const;

 private:
  runtime::FairRwLock* lock_;
  const ShutdownState* state_;
};

}  // namespace launcher
