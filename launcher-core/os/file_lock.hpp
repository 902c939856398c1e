#pragma once
// Exclusive locks on lock files, between processes and between operations of this process.
// flock belongs to the open file, not to the process: a second lock through another open of the
// same file fails even in this process, which classic fcntl locks would silently grant.
#include "os/io_result.hpp"
#include "os/managed_path.hpp"

namespace launcher::os {

class FileLock {
 public:
  // Takes the file and locks it without waiting. Held elsewhere: std::errc::operation_would_block
  // (the file is closed again). Dropping the lock closes the file, which releases it.
  static IoResult<FileLock> try_lock_exclusive(managed_path::OpenFile file);

  const managed_path::OpenFile& file() const { return file_; }

 private:
  explicit FileLock(managed_path::OpenFile file) : file_(std::move(file)) {}
  managed_path::OpenFile file_;
};

}  // namespace launcher::os
