#include "os/self_exe.hpp"

#include <unistd.h>

#include <string>

namespace launcher::os {

IoResult<std::filesystem::path> self_exe_path() {
  // readlink does not say whether it cut the text short, so grow until it fits, within reason.
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    std::string buffer(size, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return last_io_error();
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
  }
  return io_error(ENAMETOOLONG);
}

}  // namespace launcher::os
