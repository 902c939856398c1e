#pragma once
// A thread that nobody joins, for work that reports its own end. Starting one can fail when the system's
// thread or memory limit is reached; the caller then answers for the work itself.
#include <functional>

namespace launcher::runtime {

// Runs `work` on a thread of its own; false, with `work` destroyed unrun, when no thread could start.
bool start_detached(std::move_only_function<void()> work);

}  // namespace launcher::runtime
