#pragma once
// Path rules shared by the data-folder, configuration and system-file operations.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_storage {

// The data folder of a standalone emulator's kind (neither created nor checked). RetroArch and PPSSPP
// have none ("PROFILE_UNAVAILABLE"); RPCS3 on a Mac keeps its data under $HOME.
Result<std::filesystem::path> data_directory_path(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                                  PackageTarget target);

// The folder, canonical, when it is an absolute existing folder outside root/"installations" and
// root/"emulators/packages"; "SAVE_DIRECTORY_UNSAFE" otherwise.
Result<std::filesystem::path> check_save_directory_location(const std::filesystem::path& root,
                                                            const std::filesystem::path& folder);

// Refuses a forbidden place before creating anything, creates the folder, applies the location rule
// and proves with a probe file, removed again, that the folder can be written. Returns it canonical.
Result<std::filesystem::path> prepare_ppsspp_save_directory(const std::filesystem::path& root,
                                                            const std::filesystem::path& folder);

// Walks the folder without reading any file: links, special files, files with a second hard link and
// depths over 64 are "SAVE_DIRECTORY_UNSAFE"; more than 100000 entries "SAVE_DIRECTORY_LIMIT".
Result<void> scan_data_directory(const std::filesystem::path& folder);

// The folder PPSSPP keeps its saves in: the first line of "installed.txt" beside the executable, or
// "memstick" beside it when there is no such file. Neither created nor canonicalized.
Result<std::filesystem::path> ppsspp_memstick_directory(const std::filesystem::path& executable, PackageTarget target);

// The file's text: none when nothing of that name exists; over 1 MiB or not UTF-8 "EMULATOR_CONFIG".
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// The file's pairs in a style; an absent file has none.
Result<IniValues> parse_ini_file(const std::filesystem::path& path, IniKeyStyle style);

// The decoded value of (section, key), both in lower case, read in the plain style; none when absent.
Result<std::optional<std::string>> read_ini_value(const std::filesystem::path& path, std::string_view section,
                                                  std::string_view key);

// Creates data_folder/name and gives its path as an INI folder value: "/"-separated, ending in "/",
// quoted where a reader could take it apart.
Result<std::string> storage_folder_value(const std::filesystem::path& data_folder, std::string_view name);

// The storage settings a preparation writes: Cemu's "mlc01", and melonDS's "melonDS.toml" when the user
// has none yet (an existing one is never touched).
Result<void> write_storage_config(const std::filesystem::path& data_folder, emulator::EmulatorKind kind);

// Rewrites folder/file_name with the settings, only when a value differs: through a temporary file that
// is written, flushed, read back and verified before it replaces the target.
Result<void> update_ini_settings(const std::filesystem::path& folder, std::string_view file_name, IniKeyStyle style,
                                 const std::vector<IniSetting>& settings);

// ---- Redirect checks ---------------------------------------------------------------------------------

// The five RPCS3 device roots ("/dev_hdd0/", ...) and the folder each resolves to.
using Rpcs3VfsRoots = std::map<std::string, std::filesystem::path>;

// Nothing when `text`, with every link resolved, lies inside the data folder; "SAVE_DIRECTORY_CHANGED"
// otherwise. A relative path is taken from the data folder where allowed.
Result<void> check_path_inside(const std::filesystem::path& data_folder, std::string_view text, bool relative_allowed);

// data_folder/main, then the ".ini" files directly in data_folder/override_folder in listing order.
Result<std::vector<std::filesystem::path>> list_config_files(const std::filesystem::path& data_folder,
                                                             std::string_view main, std::string_view override_folder);

// Refuses an emulator configuration that puts saves, cards, NAND or SD images outside the data folder.
Result<void> check_config_redirects(const std::filesystem::path& data_folder, emulator::EmulatorKind kind,
                                    PackageTarget target);

Result<Rpcs3VfsRoots> check_rpcs3_vfs(const std::filesystem::path& data_folder, PackageTarget target);

// ---- Standalone data folders ---------------------------------------------------------------------

// Anything named "portable" beside the RPCS3 executable is "SAVE_DIRECTORY_CONFLICT".
Result<void> check_portable_folder(const std::filesystem::path& executable, emulator::EmulatorKind kind);

// Where the kind's portable folder lies ("portable" or "user" beside the executable, or beside its
// application bundle on a Mac); none for kinds without one.
Result<std::optional<std::filesystem::path>> portable_folder_path(const std::filesystem::path& executable,
                                                                  emulator::EmulatorKind kind, PackageTarget target);

// Creates the portable folder as a link to the data folder when nothing of that name exists, then checks it.
Result<void> link_portable_folder(const std::filesystem::path& portable, const std::filesystem::path& data_folder);

// The portable folder must be a link, with an absolute target, that leads to the data folder.
Result<void> check_portable_link(const std::filesystem::path& portable, const std::filesystem::path& data_folder);

// Prepares a standalone emulator's data folder: location, probe, scan, portable link, storage settings,
// then the whole verification. Returns the folder, canonical.
Result<std::filesystem::path> prepare_data_directory(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                                     const std::filesystem::path& executable, PackageTarget target);

// Checks a registered data folder again before use; nothing is repaired.
Result<void> verify_data_directory(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                   const std::filesystem::path& executable, PackageTarget target,
                                   const std::filesystem::path& registered);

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

namespace launcher {

// prepare_data_directory on the blocking pool; a task that does not complete is "SAVE_DIRECTORY_PENDING".
runtime::BlockingTask<std::filesystem::path> prepare_data_directory_task(runtime::BlockingPool& pool,
                                                                         std::filesystem::path root,
                                                                         std::filesystem::path executable,
                                                                         emulator::EmulatorKind kind,
                                                                         PackageTarget target);

}  // namespace launcher
