/*
 * Loops over read and write until done; an error ends either loop without reporting the bytes
 * already moved.
 */
#include "os/file_io.hpp"

#include <unistd.h>

#include <algorithm>

namespace launcher::os {

IoResult<std::string> read_up_to(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() < limit) {
    // Asking only for the remainder keeps the limit exact: with limit 100000, a full first read of
    // 65536 leaves 34464.
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_io_error();
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_io_error();
    // Without this, a write that makes no progress would loop forever.
    if (put == 0) return io_error(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace launcher::os
