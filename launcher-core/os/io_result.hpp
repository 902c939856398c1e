#pragma once
// The Linux layer reports the operating system's own error; callers turn it into the system's
// record (`LauncherError::from_io_error`, or a code of their own where the rules name one).
#include <cerrno>
#include <expected>
#include <system_error>

namespace launcher::os {

template <class T>
using IoResult = std::expected<T, std::error_code>;

inline std::unexpected<std::error_code> io_error(int error_number) {
  return std::unexpected(std::error_code(error_number, std::system_category()));
}

// The error of the system call that just failed.
inline std::unexpected<std::error_code> last_io_error() { return io_error(errno); }

}  // namespace launcher::os
