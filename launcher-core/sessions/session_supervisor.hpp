#pragma once
// The session supervisor: a second process of the launcher's own executable that owns one session's
// emulator, and the lines it exchanges with the launcher over its standard input and output (one
// compact JSON record per line, at most 65,536 bytes with the newline).
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/records/supervisor.hpp"
#include "os/managed_path.hpp"
#include "os/process.hpp"
#include "runtime/wait.hpp"

namespace launcher::session_supervisor {

inline constexpr std::size_t max_line_bytes = 65536;  // the newline included

// Every byte written, or "FILESYSTEM_ERROR".
Result<void> write_bytes(int fd, std::string_view bytes);

// One record as one line: compact JSON, a newline, written whole. "INVALID_DATA" when it cannot be
// written as JSON (nothing is written), "FILESYSTEM_ERROR" when the write fails.
template <class T>
Result<void> write_line(int fd, const T& record) {
  auto text = json::write(record);
  if (!text) return std::unexpected(LauncherError::from_json_error());
  std::string line = std::move(*text);
  line.push_back('\n');
  return write_bytes(fd, line);
}

// The first call of every entry point that can start sessions. Returns when the process was not started
// as a supervisor ("--launcher-session-supervisor" as its first argument); otherwise runs the session
// and ends the process: 0 when the session ended (also when the launcher went away), 1 when it failed.
void run_session_supervisor();

}  // namespace launcher::session_supervisor
