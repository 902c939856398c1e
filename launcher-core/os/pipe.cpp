/*
 * Reads and writes descriptors in such a way that a stop signal or a deadline can end the wait.
 * Both read_some and write_all rely on wait_for_fd, which polls the descriptor together with an
 * eventfd written by the stop callback. read_some waits before each read, whereas write_all tries
 * the write first and waits only when nothing could be written.
 */
#include "os/pipe.hpp"
#include "os/pipe_internal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <mutex>

namespace launcher::os {
namespace {

// Closes a descriptor of this file's own making.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A deadline already past gives zero, since ppoll rejects a negative timeout; 2.5 seconds left
// become {2, 500000000}.
timespec remaining(runtime::Clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = duration_cast<nanoseconds>(deadline - runtime::Clock::now());
  if (left <= nanoseconds::zero()) return {0, 0};
  const auto whole = duration_cast<seconds>(left);
  return {static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
}

// Meant for an end other than `ready`, which would come out as timed_out.
std::unexpected<std::error_code> interrupted(FdWait end) {
  return std::unexpected(
      std::make_error_code(end == FdWait::stopped ? std::errc::operation_canceled : std::errc::timed_out));
}

}  // namespace

IoResult<FdWait> wait_for_fd(int fd, short events, const runtime::StopSignal& stop,
                             runtime::Clock::time_point deadline) {
  OwnedFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return last_io_error();
  // Declared after `wake`, so it is unsubscribed before the descriptor closes.
  const auto subscription = stop.on_stop([fd = wake.fd] {
    // Nobody reads the eventfd, so once written it stays readable: a stop that arrives after
    // subscribing but before ppoll begins is still noticed.
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    pollfd watched[2] = {{fd, events, 0}, {wake.fd, POLLIN, 0}};
    timespec timeout{};
    // Worked out again in each round, so that a wait restarted after EINTR keeps the original
    // deadline rather than a full new timeout.
    if (deadline != runtime::no_deadline) timeout = remaining(deadline);
    const int count = ::ppoll(watched, 2, deadline == runtime::no_deadline ? nullptr : &timeout, nullptr);
    if (count < 0) {
      if (errno == EINTR) continue;
      return last_io_error();
    }
    if (watched[0].revents != 0) return FdWait::ready;
    if (watched[1].revents != 0) return FdWait::stopped;
    if (runtime::Clock::now() >= deadline) return FdWait::timed_out;
  }
}

IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer, const runtime::StopSignal& stop,
                                runtime::Clock::time_point deadline) {
  // Waiting first keeps the deadline and the stop signal in force on a blocking descriptor too.
  for (;;) {
    auto waited = wait_for_fd(fd, POLLIN, stop, deadline);
    if (!waited) return std::unexpected(waited.error());
    if (*waited != FdWait::ready) return interrupted(*waited);
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // EAGAIN means the data was gone by the time of the read; the loop waits again under the same
    // deadline.
    if (errno != EINTR && errno != EAGAIN) return last_io_error();
  }
}

IoResult<void> write_all(int fd, std::span<const std::byte> bytes, const runtime::StopSignal& stop,
                         runtime::Clock::time_point deadline) {
  ignore_sigpipe();
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      // A pipe may take only part: if 4 of 10 bytes go, the next round offers the remaining 6.
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) return last_io_error();
    // Reached when the descriptor is full. If the wait ends early, the bytes already written stay
    // written and the caller is not told how many.
    auto waited = wait_for_fd(fd, POLLOUT, stop, deadline);
    if (!waited) return std::unexpected(waited.error());
    if (*waited != FdWait::ready) return interrupted(*waited);
  }
  return {};
}

void ignore_sigpipe() {
  // The signal's disposition belongs to the whole process; it is set on the first call only.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace launcher::os
