#pragma once
// The capture of one of an emulator's output streams into its session log: at most 4 MiB of output,
// then a marker and the rest read and thrown away, so the emulator never waits on a full pipe; once
// the emulator has ended, one more second for the stream to close before the capture gives up on it.
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/error.hpp"
#include "os/managed_path.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/wait.hpp"

namespace launcher::session {

inline constexpr std::uint64_t log_cap_bytes = 4194304;
inline constexpr std::size_t log_chunk_bytes = 8192;
inline constexpr char log_cap_marker[] = "\n[Launcher: log limitado a 4 MiB]\n";
inline constexpr char log_open_marker[] = "\n[Launcher: captura encerrada com canais ainda abertos]\n";

// Fired once the emulator has ended. A sender dropped without firing counts as fired.
class ProcessEndedSender {
 public:
  explicit ProcessEndedSender(runtime::StopSignal signal) : signal_(std::move(signal)) {}
  ProcessEndedSender(ProcessEndedSender&&) noexcept = default;
  ProcessEndedSender& operator=(ProcessEndedSender&&) noexcept = default;
  ~ProcessEndedSender() { fire(); }
  void fire() const { signal_.request_stop(); }

 private:
  runtime::StopSignal signal_;
};

struct ProcessEnded {
  runtime::StopSignal signal;
};

inline std::pair<ProcessEndedSender, ProcessEnded> process_ended_signal() {
  runtime::StopSignal signal;
  return {ProcessEndedSender(signal), ProcessEnded{signal}};
}

// One stream being copied; it keeps its place across the waits that give up.
struct LogCopy {
  managed_path::OpenFile pipe;
  managed_path::OpenFile file;
  std::uint64_t copied = 0;
  bool capped = false;
};

enum class CopyEnd { stream_ended, interrupted };

// Copies and, past the cap, drains until the stream ends or `stop` or `deadline` interrupts the wait.
// Read and write failures are "FILESYSTEM_ERROR".
Result<CopyEnd> copy_log_capped(LogCopy& copy, const runtime::StopSignal& stop, runtime::Clock::time_point deadline);

// The race of the copy against the process-ended signal, then against the grace period's deadline.
// True when the copy reached the stream's end first.
Result<bool> copy_or_deadline(LogCopy& copy, const runtime::StopSignal& ended, runtime::Clock::time_point deadline);

// The whole capture of one stream. "SESSION_LOG_OPEN" when the stream is still open `grace` after the
// emulator ended; the open-stream marker then ends the file.
Result<void> capture_session_output(managed_path::OpenFile pipe, managed_path::OpenFile file, ProcessEnded ended,
                                    std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace launcher::session
