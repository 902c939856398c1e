#include "sessions/session_log.hpp"

#include <array>
#include <cstring>
#include <span>

#include "os/pipe.hpp"

namespace launcher::session {
namespace {

// Log files are written with plain write(2): once it returns, the bytes are in the file, so the end of
// a capture needs no flush of its own.
Result<void> write_log(int fd, std::span<const std::byte> bytes) {
  auto written = os::write_all(fd, bytes, runtime::StopSignal{});
  if (!written) return std::unexpected(LauncherError::from_io_error(written.error()));
  return {};
}

Result<void> write_marker(int fd, std::string_view marker) { return write_log(fd, std::as_bytes(std::span(marker))); }

}  // namespace

Result<CopyEnd> copy_log_capped(LogCopy& copy, const runtime::StopSignal& stop, runtime::Clock::time_point deadline) {
  std::array<std::byte, log_chunk_bytes> buffer;
  for (;;) {
    // Checked before each read as well: a stream that never pauses must not hold the copy past its end.
    if (stop.stop_requested() || runtime::Clock::now() >= deadline) return CopyEnd::interrupted;
    const std::uint64_t room =
        copy.capped ? buffer.size() : std::min<std::uint64_t>(buffer.size(), log_cap_bytes - copy.copied);
    auto got = os::read_some(copy.pipe.fd(), std::span(buffer).first(room), stop, deadline);
    if (!got) {
      if (got.error() == std::errc::operation_canceled || got.error() == std::errc::timed_out) {
        return CopyEnd::interrupted;
      }
      return std::unexpected(LauncherError::from_io_error(got.error()));
    }
    if (*got == 0) return CopyEnd::stream_ended;
    if (copy.capped) continue;  // past the cap: read on at full speed and drop it
    if (auto written = write_log(copy.file.fd(), std::span(buffer).first(*got)); !written) {
      return std::unexpected(written.error());
    }
    copy.copied += *got;
    if (copy.copied == log_cap_bytes) {
      if (auto marked = write_marker(copy.file.fd(), log_cap_marker); !marked) return std::unexpected(marked.error());
      copy.capped = true;
    }
  }
}

Result<bool> copy_or_deadline(LogCopy& copy, const runtime::StopSignal& ended, runtime::Clock::time_point deadline) {
  auto end = copy_log_capped(copy, ended, deadline);
  if (!end) return std::unexpected(end.error());
  return *end == CopyEnd::stream_ended;
}

Result<void> capture_session_output(managed_path::OpenFile pipe, managed_path::OpenFile file, ProcessEnded ended,
                                    std::chrono::milliseconds grace) {
  LogCopy copy{std::move(pipe), std::move(file)};
  // The pipe is waited on with poll, never inside a blocking read, so the copy can be abandoned.
  auto finished = copy_or_deadline(copy, ended.signal, runtime::no_deadline);
  if (!finished) return std::unexpected(finished.error());
  if (*finished) return {};
  finished = copy_or_deadline(copy, runtime::StopSignal{}, runtime::Clock::now() + grace);
  if (!finished) return std::unexpected(finished.error());
  if (*finished) return {};
  copy.pipe = managed_path::OpenFile();
  if (auto marked = write_marker(copy.file.fd(), log_open_marker); !marked) return std::unexpected(marked.error());
  return fail(codes::SESSION_LOG_OPEN,
              "A sessão terminou, mas os canais de log permaneceram abertos. A captura foi encerrada após 1 segundo.");
}

}  // namespace launcher::session
