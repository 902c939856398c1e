/*
 * Takes hold of a package list and later swaps in new text so that its path never names a partly
 * written file. take_list resolves links, opens, locks and reads the list; the descriptor kept
 * inside the lock then stands for the file's identity. replace_list compares that identity with
 * what the path names now. Both replace functions go through replace_file_if, which writes a
 * temporary file in the same folder, syncs it, asks a predicate and renames. The ListFile has to
 * stay alive until replace_list returns, because its descriptor is what the path is compared with.
 */
#include "list_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/uuid.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::package_list {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_list_bytes = 16 * 1024 * 1024;

std::unexpected<std::string> unreadable(const fs::path& list, std::string_view why) {
  return std::unexpected("cannot read the package list " + list.string() + " (" + std::string(why) + ")");
}

std::unexpected<std::string> in_use(const fs::path& list) {
  return std::unexpected("the package list " + list.string() + " is in use by another run");
}

// Inode numbers repeat across devices, so both fields must agree. The comparison holds while a
// descriptor keeps the old file open, as its inode cannot be given to another file until then.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// replace_file's steps, with `still_wanted(folder)` asked once the new text is synced: false leaves the
// file as it is and gives false.
Result<bool> replace_file_if(const fs::path& file, std::string_view text, mode_t mode,
                             const std::function<bool(int folder)>& still_wanted) {
  const auto folder = managed_path::open_folder(file.parent_path(), "", false);
  if (!folder) return std::unexpected(folder.error());
  // A name of its own: neither one left behind by an interrupted run nor one planted beside the file.
  const std::string temporary = ".package-list-" + os::Uuid::random_v4().to_string() + ".new";
  auto created = managed_path::create_new_file_at(folder->fd(), temporary);
  if (!created) return std::unexpected(created.error());
  // The mode is set before the write because write_and_flush takes the descriptor over; with
  // fchmod the umask has no say in the result.
  const bool written =
      ::fchmod(created->fd(), mode) == 0 && emulator_storage::write_and_flush(std::move(*created), text);
  const bool wanted = written && still_wanted(folder->fd());
  if (!wanted || ::renameat(folder->fd(), temporary.c_str(), folder->fd(), file.filename().c_str()) != 0) {
    ::unlinkat(folder->fd(), temporary.c_str(), 0);
    if (written && !wanted) return false;
    return std::unexpected(LauncherError::from_io_error());
  }
  if (::fsync(folder->fd()) != 0) return std::unexpected(LauncherError::from_io_error());
  return true;
}

}  // namespace

std::expected<ListFile, std::string> take_list(const fs::path& list) {
  std::error_code error;
  const fs::path file = fs::canonical(list, error);
  if (error) return unreadable(list, error.message());
  auto opened = managed_path::open_regular_file(file, false);
  if (!opened) return unreadable(list, opened.error().code + ": " + opened.error().message);
  struct stat held {};
  if (::fstat(opened->fd(), &held) != 0) return unreadable(list, codes::FILESYSTEM_ERROR);
  auto lock = os::FileLock::try_lock_exclusive(std::move(*opened));
  if (!lock && lock.error() == std::errc::operation_would_block) return in_use(list);
  if (!lock) return unreadable(list, lock.error().message());
  // A run that replaced the list between this open and this lock has left this one holding the old file.
  struct stat named {};
  if (::stat(file.c_str(), &named) != 0 || !same_file(named, held)) return in_use(list);
  // One byte more than the limit is asked for, so a list of exactly 16777216 bytes passes and a
  // longer one shows itself by its size.
  auto text = os::read_up_to(lock->file().fd(), max_list_bytes + 1);
  if (!text) return unreadable(list, text.error().message());
  if (text->size() > max_list_bytes) return unreadable(list, "larger than 16 MiB");
  return ListFile{file, std::move(*lock), static_cast<mode_t>(held.st_mode & 07777), std::move(*text)};
}

Result<void> replace_file(const fs::path& file, std::string_view text, mode_t mode) {
  const auto replaced = replace_file_if(file, text, mode, [](int) { return true; });
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

Result<bool> replace_list(const ListFile& list, std::string_view text) {
  struct stat held {};
  if (::fstat(list.lock.file().fd(), &held) != 0) return std::unexpected(LauncherError::from_io_error());
  return replace_file_if(list.path, text, list.mode, [&](int folder) {
    struct stat named {};
    // A link put at the name has an inode of its own, so it counts as a replacement even when it
    // points to the held file.
    return ::fstatat(folder, list.path.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held);
  });
}

}  // namespace launcher::package_list
