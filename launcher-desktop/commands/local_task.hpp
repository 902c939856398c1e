#pragma once
// The command layer's runner of blocking work: the closure runs on the blocking pool and the command
// waits for it. A closure that throws gives "LOCAL_TASK_FAILED"; its cause is dropped.
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace launcher::commands {

template <class F>
auto run_local_task(runtime::BlockingPool& pool, F task) {
  return pool.spawn_blocking(std::move(task)).get();
}

}  // namespace launcher::commands
