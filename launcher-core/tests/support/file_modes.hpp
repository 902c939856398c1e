#pragma once
// Permissions as the tests read them back: files are made under a permissive umask, so what stays
// private is what the code asked for.
#include <sys/stat.h>

#include <filesystem>

namespace launcher::file_modes {

// The permission bits of an entry itself (a link is not followed); 0 when it is missing.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 ? entry.st_mode & 07777 : 0;
}

// The process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace launcher::file_modes
