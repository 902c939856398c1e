// The frame around one package download: an existing copy first, then one download per data folder
// under "download.lock", the unpacking in place, and the archive deleted whatever the unpacking gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "install/install_folders.hpp"

namespace launcher::emulator_install {
namespace {

namespace fs = std::filesystem;

LauncherError downloads_lock_error(std::error_code failure) {
  // Only a lock held by someone else counts as busy; other failures become a general I/O error
  // without their code.
  if (failure == std::errc::operation_would_block) {
    return {codes::PACKAGE_BUSY, "Outro pacote de emulador já está sendo baixado."};
  }
  return LauncherError::from_io_error();
}

// A file named just ".part" qualifies. A name that is not valid UTF-8 does not, and such a file
// stays in the folder.
bool is_partial_name(std::string_view name) { return name.size() >= 5 && name.ends_with(".part") && valid_utf8(name); }

// Deletes every "*.part" file or link of the folder (a link as a link); folders stay.
Result<void> delete_partial_files(const fs::path& folder) {
  auto open = managed_path::open_folder(folder, "", false);
  if (!open) return std::unexpected(open.error());
  const int listing = install::listing_of(*open);
  if (listing < 0) return std::unexpected(LauncherError::from_io_error());
  return install::for_each_entry(listing, [&](std::string_view name) -> Result<void> {
    if (!is_partial_name(name)) return {};
    // A string_view need not end in a null character, which the system calls below require.
    const std::string entry(name);
    struct stat info {};
    if (::fstatat(open->fd(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(LauncherError::from_io_error());
    }
    // The entry itself was examined, so a link to a folder is not taken for a folder and is
    // unlinked.
    if (S_ISDIR(info.st_mode)) return {};
    if (::unlinkat(open->fd(), entry.c_str(), 0) != 0) return std::unexpected(LauncherError::from_io_error());
    return {};
  });
}

}  // namespace

Result<PackageDownloadsLock> lock_package_downloads(const fs::path& root) {
  auto folder = managed_path::create_dir_all(root, "emulators/downloads");
  if (!folder) return std::unexpected(folder.error());
  auto lock = lock_file_in(*folder, "download.lock", downloads_lock_error);
  if (!lock) return std::unexpected(lock.error());
  // Must follow the locking: without the lock this could delete the partial file of a download
  // still running elsewhere. If the cleaning fails, returning drops the lock.
  if (auto cleaned = delete_partial_files(*folder); !cleaned) return std::unexpected(cleaned.error());
  return PackageDownloadsLock{std::move(*folder), std::move(*lock)};
}

Result<PreparedPackage> run_package_worker(runtime::BlockingPool& pool, const EmulatorPackage& package,
                                           const EmulatorStorage& storage, const download::JobControl& control,
                                           const PackageTransfer& transfer) {
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  // Blocks the calling thread until the pool has finished the check.
  auto existing = check_existing_package_task(pool, storage.root, package).get();
  if (!existing) return std::unexpected(existing.error());
  // Asked again because the job may have been stopped during the wait; a stop then wins even over
  // a copy that was found.
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  if (*existing) return std::move(**existing);

  // Held by this local until the function returns, so transfer, unpacking and deletion all happen
  // under the one lock.
  const auto lock = lock_package_downloads(storage.root);
  if (!lock) return std::unexpected(lock.error());
  const auto archive = transfer_package_archive(package, lock->folder, control, transfer);
  if (!archive) return std::unexpected(archive.error());
  // The result is kept instead of returned at once so that the archive is deleted after a failure
  // too. The probe pointer is dereferenced here and must not be null.
  auto prepared = prepare_package_task(pool, storage, package, *archive, control, *transfer.space_probe).get();
  std::error_code deletion;
  fs::remove(*archive, deletion);
  // A leftover archive turns a successful preparation into an error, whereas a failed preparation
  // keeps its own error. An archive that is already gone is no failure for fs::remove.
  if (prepared && deletion) return std::unexpected(LauncherError::from_io_error());
  return prepared;
}

}  // namespace launcher::emulator_install
