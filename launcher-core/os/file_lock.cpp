/*
 * Retries flock only after a signal; any other error, including a lock held elsewhere, returns
 * immediately.
 */
#include "os/file_lock.hpp"

#include <sys/file.h>

namespace launcher::os {

IoResult<FileLock> FileLock::try_lock_exclusive(managed_path::OpenFile file) {
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return last_io_error();
  }
  return FileLock(std::move(file));
}

}  // namespace launcher::os
