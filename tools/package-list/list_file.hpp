#pragma once
// The package list under review, held for the whole run: the file itself (a link leads to the file it
// points to, which is the one rewritten), locked so that a second run on the same list stops at once,
// and read whole. Its replacement never leaves a half-written list.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "os/file_lock.hpp"

namespace launcher::package_list {

struct ListFile {
  std::filesystem::path path;  // the file itself, links resolved
  os::FileLock lock;           // held until the run ends
  mode_t mode = 0;             // its permissions, which its replacement keeps
  std::string text;
};

// The list locked and read; otherwise why not, in the maintainer's words ("… is in use by another run").
std::expected<ListFile, std::string> take_list(const std::filesystem::path& list);

// Puts `text` in the file's place: written to a file created new beside it (never over an entry already
// there, never through a link) with the given permissions, synced, renamed over the file, then the
// folder synced so the rename lasts too. On failure the file is as it was and nothing is left beside it.
Result<void> replace_file(const std::filesystem::path& file, std::string_view text, mode_t mode);

// Puts `text` in the list's place as replace_file does, while its path still names the file taken (checked
// last before the rename). False when another program replaced or removed it meanwhile: what the path
// names then is left as it is, and nothing is left beside it.
Result<bool> replace_list(const ListFile& list, std::string_view text);

}  // namespace launcher::package_list
