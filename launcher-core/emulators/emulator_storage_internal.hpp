#pragma once
// Path rules shared by the data-folder, configuration and system-file operations.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace launcher::emulator_storage {

// `path` equals `base` or lies below it, compared component by component ("/data2" is not in "/data").
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// A ".." anywhere in the path's own components.
bool has_parent_component(const std::filesystem::path& path);

// The canonical path, or "FILESYSTEM_ERROR".
Result<std::filesystem::path> resolve_canonical(const std::filesystem::path& path);

// Whether an entry of that name exists, the last component not followed; none when that cannot be told.
std::optional<bool> entry_exists(const std::filesystem::path& path);

// The file's bytes, at most `limit`; "FILESYSTEM_ERROR" on a failed read, `too_large` when it holds more.
// The file is opened with the managed opener, whose errors are returned unchanged.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit, LauncherError too_large);

inline std::unexpected<LauncherError> filesystem_error() { return std::unexpected(LauncherError::from_io_error()); }

}  // namespace launcher::emulator_storage
