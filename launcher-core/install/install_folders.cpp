/*
 * Moves, empties, deletes and stages whole folders, working from open parent descriptors and
 * single entry names. Deletion alternates between two parts: unlink_files clears one folder of
 * everything but its subfolders, and empty_folder walks down through those names and removes each
 * once it is empty. The top folder is left standing, so remove_tree takes it away afterwards while
 * clear_folder keeps it. A failure partway leaves deleted entries deleted.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "install/install.hpp"
#include "install/install_folders.hpp"
#include "install/install_internal.hpp"
#include "os/managed_path.hpp"

namespace launcher::install {
namespace fs = std::filesystem;

namespace {

std::unexpected<LauncherError> io_failure() { return std::unexpected(filesystem_error()); }

// A rename changes the entries of the two parent folders, so it is those folders that are flushed.
Result<void> sync_folder(const managed_path::OpenFile& folder) {
  if (::fsync(folder.fd()) != 0) return io_failure();
  return {};
}

// A failed open shows only as a negative fd(), which callers must check.
managed_path::OpenFile open_folder_at(int parent, const char* name) {
  return managed_path::OpenFile(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Unlinks every entry of the folder that is not a folder (links as links) and returns the names of
// the folders inside it.
Result<std::vector<std::string>> unlink_files(int folder) {
  std::vector<std::string> folders;
  // for_each_entry closes the descriptor it gets, so it is given a duplicate and `folder` stays
  // usable for fstatat and unlinkat.
  const int listing = ::dup(folder);
  if (listing < 0) return io_failure();
  auto listed = for_each_entry(listing, [&](std::string_view name) -> Result<void> {
    const std::string entry(name);
    struct stat info {};
    if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return io_failure();
    if (S_ISDIR(info.st_mode)) {
      folders.push_back(entry);
      return {};
    }
    if (::unlinkat(folder, entry.c_str(), 0) != 0) return io_failure();
    INSTALL_CRASH_POINT("deleting");
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return folders;
}

// Empties the open folder, deepest folders first, with an explicit stack holding one open descriptor
// per level; folders are opened without following a link.
Result<void> empty_folder(managed_path::OpenFile top) {
  struct Level {
    managed_path::OpenFile folder;
    std::string name;                  // in its parent; unused for the top
    std::vector<std::string> pending;  // folders inside, not yet emptied
  };
  std::vector<Level> levels;
  auto enter = [&levels](managed_path::OpenFile folder, std::string name) -> Result<void> {
    auto inner = unlink_files(folder.fd());
    if (!inner) return std::unexpected(inner.error());
    levels.push_back({std::move(folder), std::move(name), std::move(*inner)});
    return {};
  };
  if (auto entered = enter(std::move(top), {}); !entered) return entered;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.pending.empty()) {
      // The pop destroys the level, closing its folder, and brings the parent to the back, so the
      // name is saved first. For top/a/b, b is removed from a, then a from top; popping the top
      // leaves no parent and removes nothing.
      const std::string name = std::move(level.name);
      levels.pop_back();
      if (!levels.empty() && ::unlinkat(levels.back().folder.fd(), name.c_str(), AT_REMOVEDIR) != 0)
        return io_failure();
      continue;
    }
    // The name leaves `level` before enter runs, because its push_back may reallocate the stack
    // and leave the reference dangling.
    std::string name = std::move(level.pending.back());
    level.pending.pop_back();
    managed_path::OpenFile inner = open_folder_at(level.folder.fd(), name.c_str());
    if (inner.fd() < 0) return io_failure();
    if (auto entered = enter(std::move(inner), std::move(name)); !entered) return entered;
  }
  return {};
}

}  // namespace

Result<void> move_folder(const managed_path::Place& from, const managed_path::Place& to) {
  if (::renameat2(from.dir.fd(), from.name.c_str(), to.dir.fd(), to.name.c_str(), RENAME_NOREPLACE) != 0) {
    return io_failure();
  }
  // An error from here on comes after the rename, so the folder then already stands at `to`.
  if (auto synced = sync_folder(from.dir); !synced) return synced;
  return sync_folder(to.dir);
}

Result<void> remove_tree(const managed_path::Place& folder) {
  managed_path::OpenFile top = open_folder_at(folder.dir.fd(), folder.name.c_str());
  if (top.fd() < 0) return io_failure();
  if (auto emptied = empty_folder(std::move(top)); !emptied) return emptied;
  if (::unlinkat(folder.dir.fd(), folder.name.c_str(), AT_REMOVEDIR) != 0) return io_failure();
  return {};
}

Result<void> clear_folder(const fs::path& root, std::string_view relative) {
  const auto exists = path_exists(root / relative);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto top = managed_path::open_folder(root, relative, false);
  if (!top) return std::unexpected(top.error());
  return empty_folder(std::move(*top));
}

namespace detail {

Result<managed_path::Place> new_staging_folder(const fs::path& data_root, std::string_view job_id) {
  auto parent = managed_path::open_folder(data_root, "staging/" + std::string(job_id), true);
  if (!parent) return std::unexpected(parent.error());
  // Only the parent exists so far; the random last name becomes a folder when the caller opens the
  // place with creation.
  return managed_path::Place{std::move(*parent), os::Uuid::random_v4().to_string()};
}

void remove_staging_parent(const fs::path& data_root, std::string_view job_id) {
  const auto staging = managed_path::locate(data_root, "staging/" + std::string(job_id), false);
  // AT_REMOVEDIR fails on a folder that still holds entries, and the result is ignored.
  if (staging) ::unlinkat(staging->dir.fd(), staging->name.c_str(), AT_REMOVEDIR);
}

}  // namespace detail
}  // namespace launcher::install
