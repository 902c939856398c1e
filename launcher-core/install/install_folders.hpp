#pragma once
// Whole-folder work on open folders: listing, moves that never replace, and deletion without following
// links.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "os/managed_path.hpp"

namespace launcher::install {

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

// A copy of an open folder's descriptor, for `for_each_entry`, which closes what it is given.
inline int listing_of(const managed_path::OpenFile& folder) { return ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0); }

}  // namespace launcher::install
