/*
 * Turns statvfs block counts into a byte count, retrying calls that a signal interrupts.
 */
#include "os/disk_space.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace launcher::os {

IoResult<std::uint64_t> available_space(const std::filesystem::path& path) {
  struct statvfs volume {};
  while (::statvfs(path.c_str(), &volume) != 0) {
    if (errno != EINTR) return last_io_error();
  }
  const std::uint64_t blocks = volume.f_bavail;
  const std::uint64_t block_size = volume.f_frsize;
  // Dividing first detects overflow before the multiplication, so a huge product is capped rather
  // than wrapped to a small number.
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

}  // namespace launcher::os
