#pragma once
// Path rules shared by the data-folder, configuration and system-file operations.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "os/managed_path.hpp"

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

// Writes every byte, flushes the file to the disk and closes it; any failure is "FILESYSTEM_ERROR".
Result<void> write_and_flush(managed_path::OpenFile file, std::string_view bytes);

// Publishes a new file: written under a temporary name in the folder (created new), flushed, then renamed
// to `name` without ever replacing anything. False, with nothing written, when `name` already exists;
// on any failure the temporary file is removed.
Result<bool> publish_new_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// When the folder lies under the root, creates every level below the root as a real folder, never
// through a link; "SAVE_DIRECTORY_CHANGED" when its remainder is not plain relative text.
Result<void> create_below_root(const std::filesystem::path& root, const std::filesystem::path& folder);

// "SAVE_DIRECTORY_CHANGED" with the data-folder message.
std::unexpected<LauncherError> folder_changed();

inline std::unexpected<LauncherError> filesystem_error() { return std::unexpected(LauncherError::from_io_error()); }

}  // namespace launcher::emulator_storage
