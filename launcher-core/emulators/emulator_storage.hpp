#pragma once
// Where each standalone emulator keeps its data, the rule that keeps saves out of game installations
// and unpacked packages, the checks that a data folder holds only plain files and folders, and the
// lock that lets one user of an emulator's data run at a time.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "catalog/store.hpp"
#include "emulators/emulator_storage_ini.hpp"
#include "os/file_lock.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher {

// The kind of computer this build runs on.
inline constexpr PackageTarget host_target = PackageTarget::windowsX64;

// The context of every emulator operation; read-only once built.
struct EmulatorStorage {
  LibraryStore store;
  std::filesystem::path root;  // the data root, canonical
  PackageTarget target;        // this computer

  // Creates "emulators" under the data root and keeps the root in canonical form.
  static Result<EmulatorStorage> create(LibraryStore store, const std::filesystem::path& data_root,
                                        PackageTarget target);
};

namespace emulator_storage {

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

// The open ".launcher-session.lock" of a data folder, locked; dropping it releases the lock.
class DataDirectoryLock {
 public:
  explicit DataDirectoryLock(os::FileLock lock) : lock_(std::move(lock)) {}

 private:
  os::FileLock lock_;
};

// Creates the kind's data folder when missing and locks it without waiting: held by anyone, this
// process included, it is "EMULATOR_RUNNING".
Result<DataDirectoryLock> lock_data_directory(const std::filesystem::path& root, emulator::EmulatorKind kind,
                                              PackageTarget target);

// The folder PPSSPP keeps its saves in: the first line of "installed.txt" beside the executable, or
// "memstick" beside it when there is no such file. Neither created nor canonicalized.
Result<std::filesystem::path> ppsspp_memstick_directory(const std::filesystem::path& executable, PackageTarget target);

// ---- Configuration files -------------------------------------------------------------------------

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

// Brings the few INI settings of Azahar, Eden and RPCS3 that a launch relies on to their values.
Result<void> apply_launch_settings(const std::filesystem::path& data_folder, emulator::EmulatorKind kind,
                                   PackageTarget target);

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

}  // namespace emulator_storage

// prepare_data_directory on the blocking pool; a task that does not complete is "SAVE_DIRECTORY_PENDING".
runtime::BlockingTask<std::filesystem::path> prepare_data_directory_task(runtime::BlockingPool& pool,
                                                                         std::filesystem::path root,
                                                                         std::filesystem::path executable,
                                                                         emulator::EmulatorKind kind,
                                                                         PackageTarget target);

}  // namespace launcher
