#pragma once
// The readers every system file goes through, and the melonDS checks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.hpp"

namespace launcher::emulator_system {

// "EMULATOR_CONFIG": the emulator's settings for its system files cannot be read as expected.
LauncherError system_config_error();

// Whole reads stop at their limit.
inline constexpr std::size_t max_bios_bytes = 8388608;
inline constexpr std::size_t max_key_file_bytes = 1048576;

// The whole file when it holds at most `limit` bytes, also when it grows while read; "SYSTEM_FILE_UNKNOWN"
// otherwise. Opened with the managed opener, whose refusals are returned unchanged.
Result<std::string> read_capped_file(const std::filesystem::path& path, std::size_t limit);

// read_capped_file, or none when nothing of that name exists (the name itself not followed).
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path, std::size_t limit);

// Up to `length` bytes from `offset`, fewer at the end of the file.
Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t length);

// The length of a file opened with the managed opener.
Result<std::uint64_t> regular_file_length(const std::filesystem::path& path);

// Whether nothing of that name exists, the name itself not followed; "FILESYSTEM_ERROR" when that
// cannot be told.
Result<bool> is_absent(const std::filesystem::path& path);

// Whether the file is a PlayStation 3 executable (ELF or SELF); only a failed read is an error.
Result<bool> check_ps3_executable(const std::filesystem::path& path);

// The path an emulator setting designates, once it is known to lead inside the data folder; a relative
// value is taken from the data folder.
Result<std::filesystem::path> resolve_inside_data_dir(const std::filesystem::path& data_folder, std::string_view value);

// The value at a dotted key ("DSi.SD.Enable"); none when a level is missing, "EMULATOR_CONFIG" when
// the path crosses a value that is not a table.
Result<const toml::node*> toml_value_at(const toml::table& document, std::string_view key);
// The string at a dotted key; a value of another type is "EMULATOR_CONFIG".
Result<std::optional<std::string>> toml_string_at(const toml::table& document, std::string_view key);

// The melonDS branch of check_system_files.
Result<std::vector<LauncherError>> check_melonds_system_files(const std::filesystem::path& data_folder);

// Whether an existing file configured at `key` has one of the sizes and the structure of its kind.
Result<bool> check_melonds_file(const std::filesystem::path& path, std::string_view key,
                                std::span<const std::uint64_t> sizes);

}  // namespace launcher::emulator_system
