#pragma once
// Opening and creating files and directories under the application data directory without ever
// following a symbolic link and without trusting a file that has a second hard link (a link could make
// the launcher read or overwrite a file elsewhere on the user's behalf). What is created here is private
// to the user whatever the umask: directories 0700, files 0600.
//
// Operations given a root and a relative path walk from the root one component at a time, each step
// refusing a link, so no directory on the way can be swapped for one. Operations given a whole path
// examine only its last component: the directories leading to it are the caller's choice.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace launcher::managed_path {

// An open file descriptor handed over to the caller; closed when the object is dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const noexcept { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
};

// Opens an existing regular file with exactly one hard link, for reading, or reading and writing when
// `write` is set. A directory, link, FIFO, socket or device is "UNSAFE_MANAGED_PATH"; a missing entry
// or any other failure "FILESYSTEM_ERROR".
Result<OpenFile> open_regular_file(const std::filesystem::path& path, bool write);

// The same for root/relative, where neither the root nor any directory below it may be a link.
Result<OpenFile> open_regular_file(const std::filesystem::path& root, std::string_view relative, bool write);

// Creates root/relative for writing, with the missing directories down to its parent. The file must
// not exist yet: any entry of that name, a dangling link included, gives "FILESYSTEM_ERROR".
Result<OpenFile> create_new_file(const std::filesystem::path& root, std::string_view relative);

// Where an entry stands: the directory holding it, open, and its name there. Kept open, it lets a later
// step rename, delete or flush that very entry even when a directory on its path has been swapped since.
struct Place {
  OpenFile dir;
  std::string name;
};

// Walks from `root` to the directory of relative's last component, refusing links on the way, creating
// the missing directories when `create` is set (the last component itself is left alone).
Result<Place> locate(const std::filesystem::path& root, std::string_view relative, bool create);

// Opens root/relative as a directory, readable, walking without links and creating what is missing
// when `create` is set. An empty `relative` is the root itself.
Result<OpenFile> open_folder(const std::filesystem::path& root, std::string_view relative, bool create);
// The same below an open directory.
Result<OpenFile> open_folder_at(int dir, std::string_view relative, bool create);
// The directory at a place, created first when `create` is set.
Result<OpenFile> open_folder_at(const Place& place, bool create);

// open_regular_file and create_new_file below an open directory.
Result<OpenFile> open_regular_file_at(int dir, std::string_view relative, bool write);
Result<OpenFile> create_new_file_at(int dir, std::string_view relative);

// Creates one directory, or accepts a real directory already standing there (not a link). Parents are
// not created.
Result<void> ensure_dir(const std::filesystem::path& path);

// Creates the directories of `path` that are missing, each private to the user (0700), as a data
// folder and its parents are made; directories already there, and links on the way, are left as
// they are.
Result<void> create_private_folders(const std::filesystem::path& path);

// Takes the group's and others' permissions off an existing file or folder that has any (a library made
// 0644 by other means becomes 0600, a folder 0755 becomes 0700), so that it is the user's alone as what
// the launcher creates is. A missing entry, a link (never followed) and anything else are left as they are.
Result<void> make_private(const std::filesystem::path& path);

// Ensures the root and every directory of `relative` below it; returns root/relative.
Result<std::filesystem::path> create_dir_all(const std::filesystem::path& root, std::string_view relative);

}  // namespace launcher::managed_path
