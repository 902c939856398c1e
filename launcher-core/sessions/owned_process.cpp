#include "sessions/owned_process.hpp"

#include "os/pe_runner.hpp"

namespace launcher::owned_process {

Result<OwnedProcess> spawn_owned(os::ProcessCommand command) {
  command.output = os::Stdio::pipe;
  command.error = os::Stdio::pipe;
  auto started = os::through_pe_runner(std::move(command));
  if (!started) return std::unexpected(started.error());
  auto process = os::Process::spawn(*started);
  if (!process) return std::unexpected(LauncherError::from_io_error(process.error()));
  return OwnedProcess(std::move(*process));
}

os::IoResult<std::optional<os::ExitStatus>> wait_for_exit(OwnedProcess& process, const runtime::StopSignal& stop,
                                                          runtime::Clock::time_point deadline) {
  return process.process().wait(stop, deadline);
}

os::IoResult<os::ExitStatus> kill_and_wait(OwnedProcess& process) { return process.process().kill_and_wait(); }

}  // namespace launcher::owned_process
