#pragma once
// What the module's own files and tests share; not part of its interface.
#include "sessions/session_supervisor.hpp"

namespace launcher::session_supervisor {

inline constexpr std::size_t reader_buffer_bytes = 8192;

inline constexpr char supervisor_switch[] = "--launcher-session-supervisor";
inline constexpr std::byte stop_byte{0x53};  // "S"

// "SESSION_SUPERVISOR": the conversation with a supervisor broke.
LauncherError supervisor_error();

enum class LineEnd { line, end_of_stream, interrupted };

struct LineRead {
  LineEnd end = LineEnd::line;
  std::string text;  // the line with its newline, for LineEnd::line
};

// One buffered reader of 8,192 bytes per stream. Bytes read beyond a line stay here for the next read,
// and so does the part of a line already taken when a wait gives up: a line arrives whole however often
// its reader stops waiting and starts again.
class LineReader {
 public:
  // Owns the descriptor.
  explicit LineReader(managed_path::OpenFile file) : fd_(file.fd()), owned_(std::move(file)) {}
  // Reads a descriptor it does not own (the supervisor's standard input).
  static LineReader borrowing(int fd) { return LineReader(fd); }

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line, the end of the stream before any byte, or an interruption by `stop` or `deadline`.
  // An over-long line fails after exactly 65,537 of its bytes; a stream ending inside a line fails;
  // both are "SESSION_SUPERVISOR". A read error is "FILESYSTEM_ERROR".
  Result<LineRead> read_line(const runtime::StopSignal& stop, runtime::Clock::time_point deadline);

  // One byte, a buffered one first. None at the end of the stream.
  Result<std::optional<std::byte>> read_byte();
  // A byte is waiting in the buffer, so a read returns at once.
  bool has_buffered() const { return start_ < end_; }

  int fd() const { return fd_; }

 private:
  explicit LineReader(int fd) : fd_(fd) {}
  Result<bool> fill(const runtime::StopSignal& stop, runtime::Clock::time_point deadline);

  int fd_ = -1;
  managed_path::OpenFile owned_;
  std::array<std::byte, reader_buffer_bytes> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string line_;  // the bytes of the current line taken so far
  bool interrupted_ = false;
};

// Reads one supervisor event; none when `stop` or `deadline` interrupted the wait (the reader keeps what
// it has). The end of the stream before any byte is "SESSION_SUPERVISOR" on this side.
Result<std::optional<SupervisorEvent>> read_supervisor_event(
    LineReader& reader, const runtime::StopSignal& stop, runtime::Clock::time_point deadline = runtime::no_deadline);

// The stop request: the single byte "S", no newline.
Result<void> write_stop_byte(int fd);

// The supervisor's event on its standard output.
Result<void> send_event(int fd, const SupervisorEvent& event);

// The launcher's handle of one supervisor: its standard input and its standard output behind a line
// reader. Dropping the handle closes both pipes and never ends the process; a process still running
// is then reaped in the background when it ends, so it never lingers as a zombie.
class SupervisorProcess {
 public:
  // Starts `executable` with exactly the switch and the data root, in a session of its own so that a
  // signal aimed at the launcher's terminal does not reach it.
  static Result<SupervisorProcess> start(const std::filesystem::path& executable,
                                         const std::filesystem::path& data_root);

  SupervisorProcess(SupervisorProcess&&) noexcept = default;
  SupervisorProcess& operator=(SupervisorProcess&&) noexcept = default;
  ~SupervisorProcess();

  int input() const { return input_.fd(); }
  LineReader& output() { return output_; }
  pid_t id() const { return process_->id(); }

  friend Result<void> wait_supervisor_exit(SupervisorProcess supervisor);

 private:
  SupervisorProcess(os::Process process, managed_path::OpenFile input, LineReader output)
      : process_(std::make_unique<os::Process>(std::move(process))),
        input_(std::move(input)),
        output_(std::move(output)) {}

  std::unique_ptr<os::Process> process_;  // empty once moved from
  managed_path::OpenFile input_;
  LineReader output_;
};

// Closes the supervisor's standard input, waits for its exit without a time limit, then releases the
// output. "FILESYSTEM_ERROR" when the wait fails; the exit status is not examined.
Result<void> wait_supervisor_exit(SupervisorProcess supervisor);

}  // namespace launcher::session_supervisor
