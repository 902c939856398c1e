#pragma once
// libunarr reports what it finds odd in an archive on stderr ("Skipping directory entry", checksum
// notes) and has no switch to turn that off; the launcher's stderr is its users' log.

namespace launcher::archive {

// While one lives, what this thread writes to stderr through the C library's stdio is dropped; other
// threads keep theirs.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  bool was_quiet_;
};

}  // namespace launcher::archive
