#include "launcher/managed_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <string>
#include <utility>

#include "launcher/install_path.hpp"

namespace launcher::managed_path {
namespace fs = std::filesystem;

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenFile::release() noexcept { return std::exchange(fd_, -1); }

namespace {

std::unexpected<LauncherError> unsafe() {
  return std::unexpected(LauncherError{codes::UNSAFE_MANAGED_PATH,
                                       "A pasta gerenciada contém um link ou um caminho incompatível."});
}

std::unexpected<LauncherError> filesystem_error() { return std::unexpected(LauncherError::from_io_error()); }

// A NUL byte would end the path early at the system call, which would then act on another entry.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Opens the directory `name` below `dir` as itself, never through a link, creating it first when
// asked. Only search access is needed, as for walking into it.
Result<OpenFile> open_directory(int dir, const char* name, bool create) {
  if (create && ::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return filesystem_error();
  const int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return OpenFile(fd);
  // Something that stands there but is no directory (a link, a file, a FIFO) is unsafe; an entry that
  // cannot be examined at all is a plain file-system failure.
  struct stat entry {};
  if (::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(entry.st_mode)) return unsafe();
  return filesystem_error();
}

// The directory `directories` ("/"-separated, possibly empty) below `root`, reached one component at a
// time so that no step can pass through a link.
Result<OpenFile> walk(const fs::path& root, std::string_view directories, bool create) {
  if (holds_nul(root)) return filesystem_error();
  Result<OpenFile> dir = open_directory(AT_FDCWD, root.c_str(), create);
  while (dir && !directories.empty()) {
    const std::size_t end = std::min(directories.find('/'), directories.size());
    dir = open_directory(dir->fd(), std::string(directories.substr(0, end)).c_str(), create);
    directories.remove_prefix(std::min(end + 1, directories.size()));
  }
  return dir;
}

struct Split {
  std::string_view directories;
  std::string name;
};

Split split_last(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

Result<OpenFile> open_regular_at(int dir, const char* name, bool write) {
  // Checked before opening so that a FIFO or device is never opened; the open does not block either,
  // should one be put in place meanwhile, and the descriptor is checked again after it.
  struct stat entry {};
  if (::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return filesystem_error();
  if (!S_ISREG(entry.st_mode)) return unsafe();
  const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OpenFile file(::openat(dir, name, flags));
  if (file.fd() < 0) return errno == ELOOP || errno == EISDIR ? unsafe() : filesystem_error();
  if (::fstat(file.fd(), &entry) != 0) return filesystem_error();
  if (!S_ISREG(entry.st_mode) || entry.st_nlink != 1) return unsafe();
  const int status = ::fcntl(file.fd(), F_GETFL);
  if (status < 0 || ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) return filesystem_error();
  return file;
}

}  // namespace

Result<OpenFile> open_regular_file(const fs::path& path, bool write) {
  if (holds_nul(path)) return filesystem_error();
  return open_regular_at(AT_FDCWD, path.c_str(), write);
}

Result<OpenFile> open_regular_file(const fs::path& root, std::string_view relative, bool write) {
  if (auto valid = install::validate_relative_path(relative); !valid) return std::unexpected(valid.error());
  const Split split = split_last(relative);
  const Result<OpenFile> dir = walk(root, split.directories, false);
  if (!dir) return std::unexpected(dir.error());
  return open_regular_at(dir->fd(), split.name.c_str(), write);
}

Result<OpenFile> create_new_file(const fs::path& root, std::string_view relative) {
  if (auto valid = install::validate_relative_path(relative); !valid) return std::unexpected(valid.error());
  const Split split = split_last(relative);
  const Result<OpenFile> dir = walk(root, split.directories, true);
  if (!dir) return std::unexpected(dir.error());
  // O_EXCL fails on any existing entry, a dangling link included, and never follows one.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  OpenFile file(::openat(dir->fd(), split.name.c_str(), flags, 0666));
  if (file.fd() < 0) return filesystem_error();
  return file;
}

Result<void> ensure_dir(const fs::path& path) {
  if (holds_nul(path)) return filesystem_error();
  const Result<OpenFile> dir = open_directory(AT_FDCWD, path.c_str(), true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

Result<fs::path> create_dir_all(const fs::path& root, std::string_view relative) {
  if (auto valid = install::validate_relative_path(relative); !valid) return std::unexpected(valid.error());
  const Result<OpenFile> dir = walk(root, relative, true);
  if (!dir) return std::unexpected(dir.error());
  fs::path deepest = root;
  for (const auto component : std::views::split(relative, '/')) {
    deepest /= std::string_view(component.begin(), component.end());
  }
  return deepest;
}

}  // namespace launcher::managed_path
