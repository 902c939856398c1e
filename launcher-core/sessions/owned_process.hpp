#pragma once
// The supervisor's ownership of a session's emulator: its standard output and error piped to the
// supervisor, waited on through its pidfd, ended by force when needed, and killed and reaped when the
// handle is dropped while it still runs.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "os/io_result.hpp"
#include "os/managed_path.hpp"
#include "os/process.hpp"
#include "runtime/wait.hpp"

namespace launcher {

class OwnedProcess {
 public:
  OwnedProcess(os::Process process, std::optional<os::Process> keeper)
      : process_(std::move(process)), keeper_(std::move(keeper)) {}

  pid_t id() const { return process_.id(); }
  // The read ends of the emulator's output, each handed out once to its capture.
  managed_path::OpenFile take_output() { return process_.take_output(); }
  managed_path::OpenFile take_error() { return process_.take_error(); }

  os::Process& process() { return process_; }

 private:
  os::Process process_;
  // Holds the session's locks while the emulator runs; dropped (ended) before the emulator's handle.
  std::optional<os::Process> keeper_;
};

namespace owned_process {

// Standard input, environment and working directory as the caller set them; standard output and error
// piped. A Windows program starts through the PE runner ("PE_RUNNER_MISSING" when there is none,
// "PE_RUNNER_FAILED" when Wine cannot make its prefix ready); any other failure to start is
// "FILESYSTEM_ERROR".
//
// `locks` (the session's) stay held for exactly as long as the emulator runs, also when this process is
// gone before it: a keeper of our own holds them, never the emulator, whose own children (Wine's server
// and services, a game's helper) may live on long after it.
Result<OwnedProcess> spawn_owned(os::ProcessCommand command, std::vector<int> locks = {});

// The exit status once the process has ended; none when `stop` or `deadline` came first, which leaves the
// handle as usable as before. Once seen, the status is kept and returned at once.
os::IoResult<std::optional<os::ExitStatus>> wait_for_exit(OwnedProcess& process, const runtime::StopSignal& stop,
                                                          runtime::Clock::time_point deadline = runtime::no_deadline);

// SIGKILL, then the exit. A process that has already ended is no error.
os::IoResult<os::ExitStatus> kill_and_wait(OwnedProcess& process);

}  // namespace owned_process
}  // namespace launcher
