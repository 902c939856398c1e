/*
 * Starts an emulator with its output piped, pairs it with a keeper process that holds the
 * session's locks, and passes waiting and killing on to the process handle.
 */
#include "sessions/owned_process.hpp"

#include "os/pe_runner.hpp"

namespace launcher::owned_process {

Result<OwnedProcess> spawn_owned(os::ProcessCommand command, std::vector<int> locks) {
  command.output = os::Stdio::pipe;
  command.error = os::Stdio::pipe;
  auto started = os::through_pe_runner(std::move(command));
  if (!started) return std::unexpected(started.error());
  auto process = os::Process::spawn(*started);
  if (!process) return std::unexpected(LauncherError::from_io_error(process.error()));
  std::optional<os::Process> keeper;
  // Without locks there is nothing to keep, so no second process starts. With them, the emulator
  // has to be started first, because the keeper is given its pidfd to know whose life to follow.
  if (!locks.empty()) {
    // An emulator whose keeper cannot start is ended at once, by its handle's end.
    auto kept = os::Process::start_keeper(std::move(locks), process->pidfd());
    if (!kept) return std::unexpected(LauncherError::from_io_error(kept.error()));
    keeper.emplace(std::move(*kept));
  }
  return OwnedProcess(std::move(*process), std::move(keeper));
}

os::IoResult<std::optional<os::ExitStatus>> wait_for_exit(OwnedProcess& process, const runtime::StopSignal& stop,
                                                          runtime::Clock::time_point deadline) {
  return process.process().wait(stop, deadline);
}

os::IoResult<os::ExitStatus> kill_and_wait(OwnedProcess& process) { return process.process().kill_and_wait(); }

}  // namespace launcher::owned_process
