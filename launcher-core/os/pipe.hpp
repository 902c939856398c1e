#pragma once
// Waiting on descriptors (pipes of children, a child's pidfd) so that the wait also ends at its
// deadline and on its stop signal, instead of blocking a thread for good.
#include <cstddef>
#include <span>

#include "os/io_result.hpp"
#include "runtime/wait.hpp"

namespace launcher::os {

// Reads what is available, at most `buffer.size()` bytes; 0 at the end of the stream. A stop
// gives std::errc::operation_canceled, the deadline std::errc::timed_out.
IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer, const runtime::StopSignal& stop,
                                runtime::Clock::time_point deadline = runtime::no_deadline);

// Writes every byte, or fails as read_some does. The deadline holds on a non-blocking descriptor
// (the pipes of a spawned process are); a blocking one may hold a large write past it. A reader that has gone is
// std::errc::broken_pipe, never the signal SIGPIPE.
IoResult<void> write_all(int fd, std::span<const std::byte> bytes, const runtime::StopSignal& stop,
                         runtime::Clock::time_point deadline = runtime::no_deadline);

// A write to a pipe whose reader has gone must fail with EPIPE rather than end the process.
// Called by every spawn; idempotent.
void ignore_sigpipe();

}  // namespace launcher::os
