// The line protocol between the launcher and a supervisor, and the launcher's handle of a supervisor.
#include <cstring>

#include "os/pipe.hpp"
#include "runtime/detached_thread.hpp"
#include "sessions/session_supervisor.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher::session_supervisor {
namespace {

// A requested stop and an expired deadline both count as an interruption, which keeps the partial
// line; other errors end the read as a failure.
bool interrupted(const std::error_code& error) {
  return error == std::errc::operation_canceled || error == std::errc::timed_out;
}

}  // namespace

LauncherError supervisor_error() {
  return LauncherError{codes::SESSION_SUPERVISOR, "A comunicação com o supervisor da sessão foi interrompida."};
}

// True when bytes arrived, false at the end of the stream; an interrupted wait sets `interrupted_`.
Result<bool> LineReader::fill(const runtime::StopSignal& stop, runtime::Clock::time_point deadline) {
  interrupted_ = false;
  // Both callers refill only after using up the buffer, so resetting the positions loses no bytes.
  start_ = end_ = 0;
  auto got = os::read_some(fd_, buffer_, stop, deadline);
  if (!got) {
    if (!interrupted(got.error())) return std::unexpected(LauncherError::from_io_error(got.error()));
    interrupted_ = true;
    // An interruption also returns true, because false would read as the end of the stream. The
    // caller must therefore test interrupted_ before the result.
    return true;
  }
  end_ = *got;
  return *got > 0;
}

Result<LineRead> LineReader::read_line(const runtime::StopSignal& stop, runtime::Clock::time_point deadline) {
  for (;;) {
    while (start_ < end_) {
      const char* begin = reinterpret_cast<const char*>(buffer_.data()) + start_;
      // One byte beyond the limit is allowed in, just enough to prove the line too long. With
      // 65,530 bytes held the room is 7. The subtraction cannot wrap, since line_ never holds more
      // than 65,536 bytes here.
      const std::size_t room = max_line_bytes + 1 - line_.size();
      const std::size_t available = std::min(end_ - start_, room);
      const void* newline = std::memchr(begin, '\n', available);
      const std::size_t taken = newline ? static_cast<const char*>(newline) - begin + 1 : available;
      line_.append(begin, taken);
      start_ += taken;
      // Tested before the newline: a line whose newline is byte 65,536 passes, while one whose
      // newline is byte 65,537 fails although it is complete.
      if (line_.size() > max_line_bytes) {
        line_.clear();
        return std::unexpected(supervisor_error());
      }
      if (newline) return LineRead{LineEnd::line, std::exchange(line_, {})};
    }
    auto filled = fill(stop, deadline);
    if (!filled) return std::unexpected(filled.error());
    // line_ is left as it is, so the next call appends to it. If "ab" arrived before the
    // interruption and "c\n" after it, that call returns "abc\n".
    if (interrupted_) return LineRead{LineEnd::interrupted, {}};
    if (!*filled) {
      if (line_.empty()) return LineRead{LineEnd::end_of_stream, {}};
      line_.clear();
      return std::unexpected(supervisor_error());
    }
  }
}

Result<std::optional<std::byte>> LineReader::read_byte() {
  if (!has_buffered()) {
    // With an unrequested stop signal and no deadline this wait is not interrupted, so
    // interrupted_ needs no test here.
    auto filled = fill(runtime::StopSignal{}, runtime::no_deadline);
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return std::nullopt;
  }
  // Shares the buffer with read_line, so a stop byte that arrived together with the request line
  // is still found here.
  return buffer_[start_++];
}

Result<std::optional<SupervisorEvent>> read_supervisor_event(LineReader& reader, const runtime::StopSignal& stop,
                                                             runtime::Clock::time_point deadline) {
  auto line = reader.read_line(stop, deadline);
  if (!line) return std::unexpected(line.error());
  switch (line->end) {
    case LineEnd::interrupted:
      return std::nullopt;
    case LineEnd::end_of_stream:
      return std::unexpected(supervisor_error());
    case LineEnd::line:
      break;
  }
  auto event = read_supervisor_line<SupervisorEvent>(line->text);
  if (!event) return std::unexpected(event.error());
  return std::move(*event);
}

Result<void> write_bytes(int fd, std::string_view bytes) {
  auto written = os::write_all(fd, std::as_bytes(std::span(bytes)), runtime::StopSignal{});
  if (!written) return std::unexpected(LauncherError::from_io_error(written.error()));
  return {};
}

// The supervisor takes this with read_byte once it has read its two lines, and treats a different
// byte, or the end of input, as a lost launcher.
Result<void> write_stop_byte(int fd) { return write_bytes(fd, "S"); }

Result<void> send_event(int fd, const SupervisorEvent& event) { return write_line(fd, event); }

Result<SupervisorProcess> SupervisorProcess::start(const std::filesystem::path& executable,
                                                   const std::filesystem::path& data_root) {
  os::ProcessCommand command;
  command.program = executable;
  // The supervisor looks for the switch in element 1 of its command line and the data root in
  // element 2, and refuses a command line that does not have exactly three elements.
  command.arguments = {supervisor_switch, data_root.string()};
  command.input = os::Stdio::pipe;
  command.output = os::Stdio::pipe;
  command.new_session = true;
  auto process = os::Process::spawn(command);
  if (!process) return std::unexpected(LauncherError::from_io_error(process.error()));
  auto input = process->take_input();
  auto output = process->take_output();
  if (input.fd() < 0 || output.fd() < 0) {
    process->release();
    return std::unexpected(supervisor_error());
  }
  return SupervisorProcess(std::move(*process), std::move(input), LineReader(std::move(output)));
}

SupervisorProcess::~SupervisorProcess() {
  // True for a moved-from handle and for one whose process wait_supervisor_exit has taken, so a
  // process is not waited for twice.
  if (!process_) return;
  // Never killed: the supervisor closes its emulator itself once its input is gone.
  process_->release();
  // Without a thread the process is left unreaped until ours ends.
  runtime::start_detached([process = std::move(process_)] { (void)process->wait(runtime::StopSignal{}); });
}

Result<void> wait_supervisor_exit(SupervisorProcess supervisor) {
  // Closed before the wait: a supervisor still waiting on its input sees the end and closes its
  // emulator, instead of running until the emulator exits by itself.
  supervisor.input_ = managed_path::OpenFile();
  auto process = std::move(supervisor.process_);
  process->release();
  auto status = process->wait(runtime::StopSignal{});
  // Kept open until the process has ended, so that the supervisor's last event does not fail on a
  // closed pipe.
  supervisor.output_ = LineReader(managed_path::OpenFile());
  if (!status) return std::unexpected(LauncherError::from_io_error(status.error()));
  return {};
}

}  // namespace launcher::session_supervisor
