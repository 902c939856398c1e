#pragma once
// Cue sheets and playlists: every file a game's entry point names, directly or through nested lists,
// must be one of the installation's own files, named by a safe relative path.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace launcher::emulator {

inline constexpr std::size_t max_disc_list_bytes = 1048576;
inline constexpr std::size_t max_disc_lists_total_bytes = 16777216;
inline constexpr unsigned max_disc_reference_depth = 8;

// Nothing when every reference of `entry` (relative to `content_folder`, "/"-separated) and of the lists
// it leads to is among `installed_files`; "INVALID_DISC_REFERENCE" otherwise. Only list files are read.
Result<void> check_disc_references(const std::filesystem::path& content_folder, std::string_view entry,
                                   const std::vector<std::string>& installed_files);

}  // namespace launcher::emulator
