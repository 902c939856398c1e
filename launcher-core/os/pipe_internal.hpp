#pragma once
// What the module's own files and tests share; not part of its interface.
#include "os/pipe.hpp"

namespace launcher::os {

enum class FdWait { ready, stopped, timed_out };

// Waits until `fd` reports one of `events` (or an error or hang-up, which the next read sees).
// Readiness wins when the stop signal or the deadline comes at the same moment.
IoResult<FdWait> wait_for_fd(int fd, short events, const runtime::StopSignal& stop,
                             runtime::Clock::time_point deadline);

}  // namespace launcher::os
