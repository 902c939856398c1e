#include "os/managed_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>
#include <string>
#include <utility>

#include "base/install_path.hpp"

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
  return std::unexpected(
      LauncherError{codes::UNSAFE_MANAGED_PATH, "A pasta gerenciada contém um link ou um caminho incompatível."});
}

std::unexpected<LauncherError> filesystem_error() { return std::unexpected(LauncherError::from_io_error()); }

// What the launcher makes is the user's alone, whatever the umask lets through.
constexpr mode_t private_folder_mode = 0700;
constexpr mode_t private_file_mode = 0600;

// The text handed to the system for a whole path. A NUL byte would end it early and name another entry.
// A trailing "/", "." or ".." would make the system follow a link in the last component, so those are
// resolved as text first, as Windows does with its paths.
Result<std::string> system_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return filesystem_error();
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Opens the directory `name` below `dir` as itself, never through a link, creating it first when
// asked. Opened for reading, so that it can be listed and flushed as well as walked from.
Result<OpenFile> open_directory(int dir, const char* name, bool create) {
  if (create && ::mkdirat(dir, name, private_folder_mode) != 0 && errno != EEXIST) return filesystem_error();
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return OpenFile(fd);
  // Something that stands there but is no directory (a link, a file, a FIFO) is unsafe; an entry that
  // cannot be examined at all is a plain file-system failure.
  struct stat entry {};
  if (::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(entry.st_mode)) return unsafe();
  return filesystem_error();
}

Result<OpenFile> duplicate(int dir) {
  OpenFile copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (copy.fd() < 0) return filesystem_error();
  return copy;
}

// Checks `relative` and walks from the open `start` to the directory of its last component, one
// component at a time, so that no step can pass through a link.
Result<Place> reach_from(int start, std::string_view relative, bool create) {
  if (auto valid = install::validate_relative_path(relative); !valid) return std::unexpected(valid.error());
  Result<OpenFile> dir = duplicate(start);
  std::size_t begin = 0;
  for (std::size_t slash = relative.find('/'); dir && slash != std::string_view::npos;
       slash = relative.find('/', begin)) {
    dir = open_directory(dir->fd(), std::string(relative.substr(begin, slash - begin)).c_str(), create);
    begin = slash + 1;
  }
  if (!dir) return std::unexpected(dir.error());
  return Place{std::move(*dir), std::string(relative.substr(begin))};
}

Result<OpenFile> open_root(const fs::path& root, bool create) {
  Result<std::string> root_text = system_path(root);
  if (!root_text) return std::unexpected(root_text.error());
  return open_directory(AT_FDCWD, root_text->c_str(), create);
}

}  // namespace

Result<Place> locate(const fs::path& root, std::string_view relative, bool create) {
  if (auto valid = install::validate_relative_path(relative); !valid) return std::unexpected(valid.error());
  const Result<OpenFile> top = open_root(root, create);
  if (!top) return std::unexpected(top.error());
  return reach_from(top->fd(), relative, create);
}

namespace {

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
  const Result<std::string> text = system_path(path);
  if (!text) return std::unexpected(text.error());
  return open_regular_at(AT_FDCWD, text->c_str(), write);
}

Result<OpenFile> open_regular_file(const fs::path& root, std::string_view relative, bool write) {
  const Result<Place> place = locate(root, relative, false);
  if (!place) return std::unexpected(place.error());
  return open_regular_at(place->dir.fd(), place->name.c_str(), write);
}

Result<OpenFile> open_regular_file_at(int dir, std::string_view relative, bool write) {
  const Result<Place> place = reach_from(dir, relative, false);
  if (!place) return std::unexpected(place.error());
  return open_regular_at(place->dir.fd(), place->name.c_str(), write);
}

namespace {

Result<OpenFile> create_at(const Place& place) {
  // O_EXCL fails on any existing entry, a dangling link included, and never follows one.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  OpenFile file(::openat(place.dir.fd(), place.name.c_str(), flags, private_file_mode));
  if (file.fd() < 0) return filesystem_error();
  return file;
}

}  // namespace

Result<OpenFile> create_new_file(const fs::path& root, std::string_view relative) {
  const Result<Place> place = locate(root, relative, true);
  if (!place) return std::unexpected(place.error());
  return create_at(*place);
}

Result<OpenFile> create_new_file_at(int dir, std::string_view relative) {
  const Result<Place> place = reach_from(dir, relative, true);
  if (!place) return std::unexpected(place.error());
  return create_at(*place);
}

Result<OpenFile> open_folder(const fs::path& root, std::string_view relative, bool create) {
  if (!relative.empty()) {
    if (auto valid = install::validate_relative_path(relative); !valid) return std::unexpected(valid.error());
  }
  Result<OpenFile> top = open_root(root, create);
  if (!top || relative.empty()) return top;
  return open_folder_at(top->fd(), relative, create);
}

Result<OpenFile> open_folder_at(int dir, std::string_view relative, bool create) {
  const Result<Place> place = reach_from(dir, relative, create);
  if (!place) return std::unexpected(place.error());
  return open_folder_at(*place, create);
}

Result<OpenFile> open_folder_at(const Place& place, bool create) {
  return open_directory(place.dir.fd(), place.name.c_str(), create);
}

Result<void> ensure_dir(const fs::path& path) {
  const Result<OpenFile> dir = open_root(path, true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

Result<void> create_private_folders(const fs::path& path) {
  const Result<std::string> text = system_path(path);
  if (!text) return std::unexpected(text.error());
  fs::path made;
  for (const auto& component : fs::path(*text)) {
    made /= component;
    // A directory already there may sit where the user cannot create one (a read-only "/").
    struct stat entry {};
    if (::mkdir(made.c_str(), private_folder_mode) != 0 && errno != EEXIST &&
        !(::stat(made.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode))) {
      return filesystem_error();
    }
  }
  return {};
}

Result<void> make_private(const fs::path& path) {
  const Result<std::string> text = system_path(path);
  if (!text) return std::unexpected(text.error());
  struct stat entry {};
  if (::lstat(text->c_str(), &entry) != 0) return errno == ENOENT ? Result<void>{} : filesystem_error();
  if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) return {};
  // Opened without following a link, and looked at again: the entry changed is the entry examined.
  const OpenFile opened(::open(text->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.fd() < 0) return errno == ENOENT || errno == ELOOP ? Result<void>{} : filesystem_error();
  if (::fstat(opened.fd(), &entry) != 0) return filesystem_error();
  if ((!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) || (entry.st_mode & 077) == 0) return {};
  if (::fchmod(opened.fd(), entry.st_mode & 0700) != 0) return filesystem_error();
  return {};
}

Result<fs::path> create_dir_all(const fs::path& root, std::string_view relative) {
  const Result<OpenFile> dir = open_folder(root, relative, true);
  if (!dir) return std::unexpected(dir.error());
  fs::path deepest = root.lexically_normal();
  for (const auto component : std::views::split(relative, '/')) {
    deepest /= std::string_view(component.begin(), component.end());
  }
  return deepest;
}

}  // namespace launcher::managed_path
