#pragma once
// Descriptors the test process holds without close-on-exec, as the launcher holds those it inherited from
// whoever started it (a terminal, a script waiting on a pipe's end): one at the first free number from 7
// on and one from 251 on, both open on a marker file. No process we start may get them.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace launcher::test {

class InheritedDescriptors {
 public:
  explicit InheritedDescriptors(std::filesystem::path marker) : marker_(std::move(marker)) {
    std::ofstream(marker_) << "inherited\n";
    marker_ = std::filesystem::canonical(marker_);  // as /proc shows it
    const int file = ::open(marker_.c_str(), O_RDONLY | O_CLOEXEC);
    low_ = ::fcntl(file, F_DUPFD, 7);  // F_DUPFD, unlike F_DUPFD_CLOEXEC, leaves the copy inheritable
    high_ = ::fcntl(file, F_DUPFD, 251);
    ::close(file);
  }
  ~InheritedDescriptors() {
    ::close(low_);
    ::close(high_);
  }
  InheritedDescriptors(const InheritedDescriptors&) = delete;
  InheritedDescriptors& operator=(const InheritedDescriptors&) = delete;

  // True when the process `pid` has the marker open (this process has, while the object lives).
  bool held_by(pid_t pid) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      if (std::filesystem::read_symlink(entry.path(), error) == marker_) return true;
    }
    return false;
  }

 private:
  std::filesystem::path marker_;
  int low_ = -1;
  int high_ = -1;
};

}  // namespace launcher::test
