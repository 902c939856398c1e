#pragma once
// Child processes: started with posix_spawn, waited on and ended through a pidfd, so a signal
// can never reach another process that was given the same pid after this one was reaped.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/io_result.hpp"
#include "os/managed_path.hpp"
#include "runtime/wait.hpp"

namespace launcher::os {

enum class Stdio { inherit, pipe, null };

struct ProcessCommand {
  // Without a "/", looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  std::optional<std::filesystem::path> working_directory;
  // Added to the inherited environment, replacing a variable of the same name; nothing is removed.
  std::vector<std::pair<std::string, std::string>> environment;
  Stdio input = Stdio::inherit;
  Stdio output = Stdio::inherit;
  Stdio error = Stdio::inherit;
  // Starts the child in a session of its own (setsid), out of reach of the terminal's signals.
  bool new_session = false;
};

struct ExitStatus {
  std::optional<int> code;    // the child called exit
  std::optional<int> signal;  // a signal ended it
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Process {
 public:
  // The child gets its three standard streams and nothing else, not even the descriptors the launcher
  // itself inherited without close-on-exec from whoever started it. An argument or variable holding a
  // NUL byte, or a variable name that is empty or holds "=", is std::errc::invalid_argument.
  static IoResult<Process> spawn(const ProcessCommand& command);

  // A keeper: a child that holds `descriptors` open, and nothing else, until the process whose pidfd is
  // `watched` has ended, then exits 0. Whatever locks the descriptors hold last as long as that process
  // runs, also past this one, without that process (and whatever it starts) holding them itself. The
  // child is this process forked, without exec: it only closes descriptors, waits and exits, which is
  // safe whatever the other threads were doing.
  static IoResult<Process> start_keeper(std::vector<int> descriptors, int watched);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Ends the child with SIGKILL and reaps it, unless it was released or has been waited for.
  ~Process();

  pid_t id() const { return pid_; }
  // Readable once the child has ended, for waits on several things at once.
  int pidfd() const { return pidfd_; }

  // The parent's ends of the piped streams (non-blocking), each handed out once.
  managed_path::OpenFile take_input() { return std::move(input_); }
  managed_path::OpenFile take_output() { return std::move(output_); }
  managed_path::OpenFile take_error() { return std::move(error_); }

  // The status once the child has ended, without waiting. Once seen, it is kept.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Waits for the end; none when the deadline passes or the stop signal fires first, after which
  // the handle is as usable as before.
  IoResult<std::optional<ExitStatus>> wait(const runtime::StopSignal& stop,
                                           runtime::Clock::time_point deadline = runtime::no_deadline);
  // SIGKILL. A child that has already ended is no error.
  IoResult<void> kill();
  // SIGKILL to every process of the child's process group, which a child started in a session of its own
  // leads: what it started and left in its group ends with it. Only until the child is reaped: its group's
  // number cannot be taken by another before, so the signal reaches no stranger.
  IoResult<void> kill_group();
  IoResult<ExitStatus> kill_and_wait();

  // Leaves the child running when the handle is dropped.
  void release() { released_ = true; }

 private:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // The child's pidfd; the child is ours and not yet reaped, so its pid cannot have been reused. On a
  // failure the child is killed and reaped.
  static IoResult<Process> adopt(pid_t pid);
  IoResult<std::optional<ExitStatus>> reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool released_ = false;
  std::optional<ExitStatus> status_;
  std::mutex reaping_;  // one reaper at a time; guards status_
  managed_path::OpenFile input_;
  managed_path::OpenFile output_;
  managed_path::OpenFile error_;
};

}  // namespace launcher::os
