#pragma once
// Where the operations of emulator_install find the list text, and what the package preparation and the
// RetroArch resources share: lock files, staging folders, receipts and the file checks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/records/installation.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "os/file_lock.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_install {

// The name by which the package list names the emulator of a profile's kind ("RetroArch", "PPSSPP", ...).
std::string_view emulator_display_name(emulator::EmulatorKind kind);

// Every entry of the list, in list order. An unreadable list is "INVALID_DATA".
Result<std::vector<EmulatorPackage>> load_package_manifest();

// The first entry with exactly this id, when it runs on `target` (an Intel-only package runs on an
// Apple-silicon Mac). "PACKAGE_UNKNOWN" or "EMULATOR_ARCHITECTURE" otherwise.
Result<EmulatorPackage> find_package(std::string_view package_id, PackageTarget target);

// The entries named `wanted_name` that list `target`, in list order. The emulator itself (a wanted name
// equal to `emulator_name`) must also carry the reviewed version; cores are not pinned.
std::vector<const EmulatorPackage*> filter_packages(const std::vector<EmulatorPackage>& entries,
                                                    std::string_view wanted_name, std::string_view emulator_name,
                                                    std::string_view reviewed_version, PackageTarget target);

// ---- Prepared packages ---------------------------------------------------------------------------
// Under the data root: "emulators/packages/<id>/<sha256>" holds one verified copy per archive digest
// ("receipt.json" and "content"), published by one rename from "emulators/staging/<uuid>" and never
// changed afterwards; "emulators/packages/<id>/install.lock" serializes the preparations of an id.

struct PreparedPackage {
  std::string package_id;
  std::filesystem::path content_folder;  // canonical
  std::filesystem::path executable;      // content_folder joined with the entry point
  std::string version;

  friend bool operator==(const PreparedPackage&, const PreparedPackage&) = default;
};

// Checks the archive's size, then its digest, against the list; under the package's lock returns an
// existing copy after verifying it, or unpacks the archive into a staging folder, checks the entry
// point, writes the receipt, verifies the folder and publishes it.
Result<PreparedPackage> prepare_emulator_package(const EmulatorStorage& storage, const EmulatorPackage& package,
                                                 const std::filesystem::path& archive,
                                                 const download::JobControl& control,
                                                 const SpaceProbe& space_probe = install::available_space_probe);
// The same for the list entry with that id on the storage's target.
Result<PreparedPackage> prepare_emulator_package_by_id(const EmulatorStorage& storage, std::string_view package_id,
                                                       const std::filesystem::path& archive,
                                                       const download::JobControl& control,
                                                       const SpaceProbe& space_probe = install::available_space_probe);

// Proves a copy (or a staging folder) against its receipt: every listed file's size and digest, every
// declared link, the entry point listed. Files the receipt does not name are not looked at.
Result<PreparedPackage> verify_installed_package(const EmulatorPackage& package, const std::filesystem::path& folder);

// A failed lock of "install.lock": held elsewhere is "PACKAGE_BUSY", any other failure "FILESYSTEM_ERROR".
LauncherError package_preparing_error(std::error_code failure);

// On the blocking pool. The check takes no lock: a copy exists whole or not at all.
runtime::BlockingTask<std::optional<PreparedPackage>> check_existing_package_task(runtime::BlockingPool& pool,
                                                                                  std::filesystem::path root,
                                                                                  EmulatorPackage package);
runtime::BlockingTask<PreparedPackage> prepare_package_task(
    runtime::BlockingPool& pool, EmulatorStorage storage, EmulatorPackage package, std::filesystem::path archive,
    download::JobControl control, const SpaceProbe& space_probe = install::available_space_probe);
runtime::BlockingTask<PreparedPackage> prepare_package_by_id_task(runtime::BlockingPool& pool, EmulatorStorage storage,
                                                                  std::string package_id, std::filesystem::path archive,
                                                                  download::JobControl control);

// ---- RetroArch resources -------------------------------------------------------------------------
// "Contents/Resources/assets.zip" of a RetroArch application bundle, unpacked once per archive digest into
// "emulators/retroarch-resources/<sha256>" under "prepare.lock".

// The prepared "content" folder; none, touching nothing, when the executable lies in no ".app" bundle.
// Without a control nothing but an error ends the work.
Result<std::optional<std::filesystem::path>> prepare_retroarch_resources(
    const std::filesystem::path& root, const std::filesystem::path& executable,
    std::optional<download::JobControl> control, const SpaceProbe& space_probe = install::available_space_probe);

// The folder's "content" when its files are exactly the receipt's, intact, with an "assets" folder.
Result<std::filesystem::path> verify_retroarch_resources(const std::filesystem::path& folder);

runtime::BlockingTask<std::optional<std::filesystem::path>> retroarch_resources_task(runtime::BlockingPool& pool,
                                                                                     std::filesystem::path root,
                                                                                     std::filesystem::path executable,
                                                                                     download::JobControl control);

// A failed lock of "prepare.lock": held elsewhere is "PACKAGE_BUSY", any other failure "FILESYSTEM_ERROR".
LauncherError package_busy_error(std::error_code failure);

// ---- Download worker -----------------------------------------------------------------------------

// "emulators/downloads", locked through "download.lock", with every "*.part" entry deleted.
struct PackageDownloadsLock {
  std::filesystem::path folder;
  os::FileLock file;  // dropping it releases the lock
};

// Never waits: held by anyone, this process included, it is "PACKAGE_BUSY".
Result<PackageDownloadsLock> lock_package_downloads(const std::filesystem::path& root);

// Returns a verified existing copy without touching the network; otherwise downloads the archive under
// the downloads lock, unpacks it and deletes it whatever the unpacking's outcome.
Result<PreparedPackage> run_package_worker(runtime::BlockingPool& pool, const EmulatorPackage& package,
                                           const EmulatorStorage& storage, const download::JobControl& control,
                                           const PackageTransfer& transfer);

// The reviewed list, compiled in at build time from the file the build names (generated source).
extern const std::string_view embedded_package_list;

// The text every operation parses: the compiled-in list, unless a test put its own in place.
std::string package_list_text();

inline constexpr std::string_view receipt_name = "receipt.json";

// Opens folder/name, creating it when missing, and locks it without waiting; a failed lock goes through
// `lock_error`.
Result<os::FileLock> lock_file_in(const std::filesystem::path& folder, std::string_view name,
                                  LauncherError (*lock_error)(std::error_code));

// A preparation's own folder "emulators/staging/<uuid>" with "content" inside, both created and open.
struct Staging {
  managed_path::Place place;
  managed_path::OpenFile folder;
  managed_path::OpenFile content;
  std::filesystem::path path;
};
Result<Staging> create_staging(const std::filesystem::path& root);

// Unpacks the archive (the open file whose size and digest were checked; its path for "tar.xz") into the
// staging folder's content by the package's format, within its byte budget and with exactly its links;
// the files written, in the order written.
Result<std::vector<InstalledFile>> unpack_package(const EmulatorPackage& package, const managed_path::OpenFile& archive,
                                                  const std::filesystem::path& archive_path, const Staging& staging,
                                                  const download::JobControl& control, const SpaceProbe& space_probe);

// The unpacked entry point's architectures serve `target` and, when the list gives `binarySha256`, its
// digest is that one.
Result<void> check_entrypoint(const EmulatorPackage& package, const std::filesystem::path& content,
                              PackageTarget target);

// Creates "receipt.json" in the staging folder with `bytes`, flushed to disk before it is closed.
Result<void> write_receipt(const Staging& staging, std::string_view bytes);

// Moves the staging folder to root/relative in one rename that never replaces anything.
Result<void> publish_staging(const std::filesystem::path& root, const Staging& staging, std::string_view relative);

// Whether anything stands at the path (the last component not followed); "FILESYSTEM_ERROR" when that
// cannot be told.
Result<bool> entry_present(const std::filesystem::path& path);

// The open file's SHA-256, refusing (with `mismatch`) a file that is not `size` bytes long or grows.
Result<std::string> hash_sized_file(const managed_path::OpenFile& file, std::uint64_t size,
                                    const LauncherError& mismatch);

// The file at content/file.path must have the listed size and digest; `mismatch` otherwise.
Result<void> check_installed_file(const std::filesystem::path& content, const InstalledFile& file,
                                  const LauncherError& mismatch);

namespace testing {

// For tests only: while an instance lives, the operations read `text` instead of the compiled-in list
// (a test's own archives with their sizes, digests and local addresses). Nothing outside the program
// can reach this: it is neither a setting nor a file nor an environment variable.
class ScopedPackageList {
 public:
  explicit ScopedPackageList(std::string text);
  ~ScopedPackageList();
  ScopedPackageList(const ScopedPackageList&) = delete;
  ScopedPackageList& operator=(const ScopedPackageList&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace testing

}  // namespace launcher::emulator_install
