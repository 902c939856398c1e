#pragma once
// What the parts of the install module share: folder names, whole-folder moves and deletion, and the
// points where the crash-safety program ends the process.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "os/managed_path.hpp"

namespace launcher::install::detail {

// Builds of the crash-safety program define LAUNCHER_CRASH_POINTS and a `crash_point` that kills the
// process at the point it was asked to. Everywhere else a point calls `step_hook` when one is set: tests
// change the disk there, between two steps of an operation; the launcher never sets it.
inline std::function<void(std::string_view point)> step_hook;
#ifdef LAUNCHER_CRASH_POINTS
void crash_point(std::string_view name);
#define INSTALL_CRASH_POINT(name) ::launcher::install::detail::crash_point(name)
#else
#define INSTALL_CRASH_POINT(name) \
  (::launcher::install::detail::step_hook ? ::launcher::install::detail::step_hook(name) : static_cast<void>(0))
#endif

inline std::string installation_folder(std::string_view game_id, std::string_view job_id) {
  return "installations/" + std::string(game_id) + "/" + std::string(job_id);
}
inline std::string trash_folder(std::string_view job_id) { return "trash/" + std::string(job_id); }
inline std::string download_folder(std::string_view job_id) { return "downloads/" + std::string(job_id); }

// Calls `each` with every name in the open folder but "." and ".." and closes the descriptor; `each` may
// end the walk with an error. A failed read is "FILESYSTEM_ERROR".
template <class Each>
Result<void> for_each_entry(int folder, Each each) {
  DIR* stream = ::fdopendir(folder);
  if (stream == nullptr) {
    ::close(folder);
    return std::unexpected(LauncherError::from_io_error());
  }
  ::rewinddir(stream);  // a duplicated descriptor shares its position with the one it copies
  Result<void> result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(LauncherError::from_io_error());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    result = each(name);
    if (!result) break;
  }
  ::closedir(stream);
  return result;
}

// Renames a whole folder without ever replacing what stands at `to`, then forces both parent folders to
// disk, so that a row written afterwards never names a folder a power cut could lose. Both places hold
// their parent folders open, so the rename acts there whatever their paths name by now.
Result<void> move_folder(const managed_path::Place& from, const managed_path::Place& to);

// Deletes the folder and everything beneath it, links as links, without recursion.
Result<void> remove_tree(const managed_path::Place& folder);

// Deletes everything inside root/relative (a missing folder has nothing inside) and keeps the folder.
Result<void> clear_folder(const std::filesystem::path& root, std::string_view relative);

// A fresh "staging/<job>/<uuid>" place under the data root, with "staging/<job>" created and held open.
Result<managed_path::Place> new_staging_folder(const std::filesystem::path& data_root, std::string_view job_id);

// Removes "staging/<job>" when nothing is left in it; anything else is left for the next start.
void remove_staging_parent(const std::filesystem::path& data_root, std::string_view job_id);

}  // namespace launcher::install::detail

namespace launcher::install::detail {

// A copy of an open folder's descriptor, for `for_each_entry`, which closes what it is given.
inline int listing_of(const managed_path::OpenFile& folder) { return ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0); }

}  // namespace launcher::install::detail
