// Preparing a reviewed package archive into a verified copy under "emulators/packages", and verifying
// such a copy against its receipt.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/install_path.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "emulators/packages/emulator.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "install/archive/archive.hpp"
#include "install/install.hpp"
#include "install/install_folders.hpp"
#include "install/install_internal.hpp"  // the crash points of the crash-safety program
#include "os/file_io.hpp"

namespace launcher::emulator_install {
namespace {

namespace fs = std::filesystem;

// The one package whose emulator is told where its saves live by a file beside it.
constexpr std::string_view ppsspp_windows_id = "ppsspp-windows-1.20.4";
// The staged copy is read back under this limit before it is published, so a receipt that cannot
// be read back is met while still in staging.
constexpr std::uint64_t max_package_receipt_bytes = install::max_receipt_bytes;

std::unexpected<LauncherError> checksum_mismatch() { return std::unexpected(package_checksum_error()); }
std::unexpected<LauncherError> filesystem_failure() { return std::unexpected(LauncherError::from_io_error()); }

// Relative to the storage root. The package's lock file lives directly in this folder, next to one
// subfolder per archive digest.
std::string package_folder(const EmulatorPackage& package) { return "emulators/packages/" + package.id; }
// Because the digest is part of the path, a changed archive under the same id gets a folder of its
// own instead of colliding with the earlier copy.
std::string copy_folder(const EmulatorPackage& package) { return package_folder(package) + "/" + package.sha256; }

// Tells whether a binary holding these architectures can run on the target. The exception goes one
// way only: {macX64} serves macArm64, since Apple Silicon can run Intel programs through Rosetta,
// but {macArm64} does not serve macX64.
bool serves(const std::vector<PackageTarget>& architectures, PackageTarget target) {
  const auto holds = [&](PackageTarget t) { return std::ranges::find(architectures, t) != architectures.end(); };
  // Ruled out before the search, so an "unsupported" entry in the list can never match an
  // unsupported computer.
  if (target == PackageTarget::unsupported) return false;
  return holds(target) || (target == PackageTarget::macArm64 && holds(PackageTarget::macX64));
}

// The archive, open, when its size and then its digest are the list's.
Result<managed_path::OpenFile> open_checked_archive(const EmulatorPackage& package, const fs::path& archive) {
  auto file = managed_path::open_regular_file(archive, false);
  if (!file) return std::unexpected(file.error());
  // The size is compared before any hashing, so an archive of the wrong length is refused without
  // being read through.
  const auto digest = hash_sized_file(*file, package.size_bytes, package_checksum_error());
  if (!digest) return std::unexpected(digest.error());
  if (*digest != package.sha256) return checksum_mismatch();
  // The handle that was hashed is passed on, and the zip and 7z extractors read from it without
  // looking the path up again.
  return std::move(*file);
}

// "installed.txt" beside PPSSPP's executable names its memory-stick folder "saves/psp" under the root.
Result<InstalledFile> write_ppsspp_marker(const fs::path& root, const Staging& staging) {
  // Created now because the marker's text is the path this call returns. The folder stays in place
  // even if a later step of the preparation fails.
  const auto saves = managed_path::create_dir_all(root, "saves/psp");
  if (!saves) return std::unexpected(saves.error());
  const std::string text = saves->native();
  if (!valid_utf8(text)) return fail(codes::CONFIG_PATH, "A pasta de saves não pode ser representada como texto.");
  constexpr std::string_view name = "installed.txt";
  auto file = managed_path::create_new_file_at(staging.content.fd(), name);
  if (!file) return std::unexpected(file.error());
  // Flushed before the receipt that records this file is written.
  if (!os::write_all(file->fd(), text) || !archive::flush_to_disk(file->fd())) return filesystem_failure();
  // Computed from the text in memory. The verification that follows reads the file itself, so a
  // bad write shows up as a mismatch.
  Sha256 digest;
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The text has no trailing newline: for "/data/saves/psp" the file, and therefore the recorded
  // size, is 15 bytes.
  return InstalledFile{std::string(name), text.size(), digest.hex_digest()};
}

// Steps from the staging folder to the published copy, all under the package's lock.
Result<PreparedPackage> unpack_and_publish(const EmulatorStorage& storage, const EmulatorPackage& package,
                                           const managed_path::OpenFile& archive, const fs::path& archive_path,
                                           const download::JobControl& control, const SpaceProbe& space_probe) {
  const auto staging = create_staging(storage.root);
  if (!staging) return std::unexpected(staging.error());
  // This list becomes the receipt's inventory, so whatever is added to the content folder
  // afterwards must be appended to it too.
  auto files = unpack_package(package, archive, archive_path, *staging, control, space_probe);
  if (!files) return std::unexpected(files.error());
  if (auto accepted = check_entrypoint(package, staging->path / "content", storage.target); !accepted) {
    return std::unexpected(accepted.error());
  }
  // Must come before the receipt is built: the marker did not come from the archive, and only its
  // entry in the list gets it hashed on later verifications. Editing "installed.txt" afterwards
  // therefore makes the copy fail verification.
  if (package.id == ppsspp_windows_id) {
    auto marker = write_ppsspp_marker(storage.root, *staging);
    if (!marker) return std::unexpected(marker.error());
    files->push_back(std::move(*marker));
  }
  // The links are stored as the package list gives them. Verification later demands that they
  // still equal the list's, so changing a package's links invalidates copies made earlier.
  const auto receipt = json::write(PackageReceipt{package.id, package.sha256, std::move(*files), package.links});
  if (!receipt) return std::unexpected(receipt.error());
  if (auto written = write_receipt(*staging, *receipt); !written) return std::unexpected(written.error());
  // Reads the whole staged copy back from disk through its receipt, so a copy that fails stays in
  // staging and never takes the published name.
  if (auto verified = verify_installed_package(package, staging->path); !verified) {
    return std::unexpected(verified.error());
  }
  // The last point at which a cancelled job stops. Once the folder has been moved, the preparation
  // runs to its end.
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  // A crash here leaves a complete staging folder but no published one, so the next preparation
  // finds no copy and starts again under a new staging name.
  INSTALL_CRASH_POINT("emulator-package-publish");
  if (auto moved = publish_staging(storage.root, *staging, copy_folder(package)); !moved) {
    return std::unexpected(moved.error());
  }
  // Verified again at the new place because the result carries resolved paths, and those of the
  // first verification point into staging.
  return verify_installed_package(package, storage.root / copy_folder(package));
}

// Checks one link in two ways: its stored text must be the expected target, and the place it
// finally leads to must lie inside the content folder. The caller passes the folder already
// resolved, so both sides of the second comparison are canonical.
Result<void> check_link(const fs::path& content, const std::string& link, const std::string& target) {
  if (auto valid = install::validate_relative_path(link); !valid) return valid;
  if (auto valid = install::validate_relative_path(target); !valid) return valid;
  std::error_code error;
  // Reads the link's own text without following it.
  const fs::path stored = fs::read_symlink(content / link, error);
  if (error) return filesystem_failure();
  // Paths compare part by part, so "a//b" equals "a/b" while "./a" differs from "a".
  if (stored != fs::path(target)) return checksum_mismatch();
  // Following the link to its end also covers a target that is itself a link, or that lies behind
  // a linked folder, which the text comparison cannot see.
  const auto resolved = emulator_storage::resolve_canonical(content / link);
  if (!resolved) return std::unexpected(resolved.error());
  if (!emulator_storage::is_within(*resolved, content)) return checksum_mismatch();
  return {};
}

}  // namespace

// ---- Shared with the RetroArch resources ----------------------------------------------------------

Result<os::FileLock> lock_file_in(const fs::path& folder, std::string_view name,
                                  LauncherError (*lock_error)(std::error_code)) {
  // An existing lock file only means that someone prepared here before. What counts is the lock
  // taken on the open file, so the file may stay behind.
  const auto present = entry_present(folder / name);
  if (!present) return std::unexpected(present.error());
  auto file =
      *present ? managed_path::open_regular_file(folder / name, false) : managed_path::create_new_file(folder, name);
  if (!file) return std::unexpected(file.error());
  // Does not wait for another holder. The caller's function turns the failure into its own "busy"
  // message or an I/O error.
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) return std::unexpected(lock_error(lock.error()));
  // Callers keep the returned lock in a local variable until their work ends, so the check for an
  // existing copy and the publishing fall under one lock.
  return std::move(*lock);
}

// Makes "emulators/staging/<random id>/content" and returns handles to both levels. The random
// name lets preparations of different packages, each under its own lock, share the parent folder
// without meeting.
Result<Staging> create_staging(const fs::path& root) {
  auto parent = managed_path::open_folder(root, "emulators/staging", true);
  if (!parent) return std::unexpected(parent.error());
  Staging staging{{std::move(*parent), os::Uuid::random_v4().to_string()}, {}, {}, {}};
  // The same folder as the handles, kept as a path for the calls that take paths, such as
  // extraction and verification.
  staging.path = root / "emulators/staging" / staging.place.name;
  auto folder = managed_path::open_folder_at(staging.place, true);
  if (!folder) return std::unexpected(folder.error());
  auto content = managed_path::open_folder_at(folder->fd(), "content", true);
  if (!content) return std::unexpected(content.error());
  staging.folder = std::move(*folder);
  staging.content = std::move(*content);
  return staging;
}

// The receipt goes beside "content", not inside it, so it never appears among the files it lists.
Result<void> write_receipt(const Staging& staging, std::string_view bytes) {
  auto file = managed_path::create_new_file_at(staging.folder.fd(), receipt_name);
  if (!file) return std::unexpected(file.error());
  // Flushed before the folder can be published, since a published copy without a readable receipt
  // fails every later verification.
  if (!os::write_all(file->fd(), bytes) || !archive::flush_to_disk(file->fd())) return filesystem_failure();
  return {};
}

// Moves the staging folder as a whole, so receipt and content arrive together. Both callers hold
// their lock, have found no entry at the target and have verified the staging folder first.
Result<void> publish_staging(const fs::path& root, const Staging& staging, std::string_view relative) {
  auto target = managed_path::locate(root, relative, false);
  if (!target) return std::unexpected(target.error());
  auto from = managed_path::locate(root, "emulators/staging/" + staging.place.name, false);
  if (!from) return std::unexpected(from.error());
  return install::move_folder(*from, *target);
}

// Keeps "not there" (false) apart from "could not look" (an error). Callers must not read the
// error as absence, or they would unpack over an unknown state.
Result<bool> entry_present(const fs::path& path) {
  const auto exists = emulator_storage::entry_exists(path);
  if (!exists) return filesystem_failure();
  return *exists;
}

// Returns the file's SHA-256 only if its length is exactly the given size. The caller supplies the
// mismatch error, which lets packages and RetroArch resources share this with different messages.
Result<std::string> hash_sized_file(const managed_path::OpenFile& file, std::uint64_t size,
                                    const LauncherError& mismatch) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return filesystem_failure();
  if (static_cast<std::uint64_t>(info.st_size) != size) return std::unexpected(mismatch);
  // The file may grow after its size was read, so each block is checked as well. With size 100, a
  // 64-byte block at offset 0 passes, and the next one at offset 64 reaches 128 and stops the
  // reading.
  const auto within_size = [&](std::span<const std::uint8_t> block, std::uint64_t offset) -> Result<void> {
    if (offset + block.size() > size) return std::unexpected(mismatch);
    return {};
  };
  auto digest = sha256_file(file.fd(), {}, within_size);
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->sha256);
}

// Compares one receipt entry with the disk, size first and then digest. The path comes from the
// receipt, and the package verification validates it before calling this.
Result<void> check_installed_file(const fs::path& content, const InstalledFile& file, const LauncherError& mismatch) {
  auto opened = managed_path::open_regular_file(content, file.path, false);
  if (!opened) return std::unexpected(opened.error());
  const auto digest = hash_sized_file(*opened, file.size_bytes, mismatch);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != file.sha256) return std::unexpected(mismatch);
  return {};
}

// ---- Preparation and verification -----------------------------------------------------------------

Result<std::vector<InstalledFile>> unpack_package(const EmulatorPackage& package, const managed_path::OpenFile& archive,
                                                  const fs::path& archive_path, const Staging& staging,
                                                  const download::JobControl& control, const SpaceProbe& space_probe) {
  // The extraction context takes this handle over, while the staging folder keeps its own, which
  // the PPSSPP marker still needs after extraction.
  managed_path::OpenFile content(install::listing_of(staging.content));
  if (content.fd() < 0) return std::unexpected(LauncherError::from_io_error());
  // The expanded-size budget, the cancellation control and the space probe travel in the context,
  // so they are given once for all formats.
  auto context = archive::ExtractionContext::create(std::move(content), staging.path / "content",
                                                    package.max_expanded_bytes, control, space_probe);
  if (!context) return std::unexpected(context.error());
  // Starts out as success, so each branch below must either assign it or return. A new format that
  // did neither would pass as an empty extraction.
  Result<void> extracted;
  if (package.format == "zip") {
    extracted = archive::extract_archive(*context, archive, ArchiveFormat::zip, "", &package.links);
  } else if (package.format == "7z") {
    // Replaces the context's own entry limit for 7z packages; the zip branch above leaves it as
    // created.
    context->entry_limit = archive::package_entry_limit;
    extracted = archive::extract_archive(*context, archive, ArchiveFormat::sevenZip, "", &package.links);
  } else if (package.format == "tar.xz") {
    extracted = archive::extract_tar_xz(*context, archive_path);
  } else if (package.format == "dmg") {
    return fail(codes::PACKAGE_PLATFORM, "Pacotes DMG só podem ser preparados no macOS.");
  } else {
    return fail(codes::PACKAGE_FORMAT, "Formato de pacote não revisado.");
  }
  if (!extracted) return std::unexpected(extracted.error());
  // Uses the context up and yields the list of extracted files that the receipt will carry.
  return std::move(*context).into_files();
}

// Decides from the extracted executable itself, not from what the list says about the package,
// whether it can run on this computer.
Result<void> check_entrypoint(const EmulatorPackage& package, const fs::path& content, PackageTarget target) {
  const fs::path entrypoint = content / package.entrypoint;
  const auto architectures = emulator::read_binary_architecture(entrypoint);
  if (!architectures) return std::unexpected(architectures.error());
  if (!serves(*architectures, target)) {
    return fail(codes::EMULATOR_ARCHITECTURE, "O executável extraído não corresponde a este computador.");
  }
  // The digest of the executable is optional in the list. Without it, the architecture check is
  // the only one made here.
  if (!package.binary_sha256) return {};
  const auto digest = emulator::sha256_file(entrypoint);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != *package.binary_sha256) return checksum_mismatch();
  return {};
}

// Only a lock held elsewhere becomes "busy"; other failures to lock are reported as I/O errors.
LauncherError package_preparing_error(std::error_code failure) {
  if (failure == std::errc::operation_would_block) {
    return {codes::PACKAGE_BUSY, "Este emulador já está sendo preparado."};
  }
  return LauncherError::from_io_error();
}

// Returns the verified copy, unpacking it only when none is published. The archive is checked
// first even if a copy exists, so a wrong archive fails before any folder or lock file is created.
Result<PreparedPackage> prepare_emulator_package(const EmulatorStorage& storage, const EmulatorPackage& package,
                                                 const fs::path& archive_path, const download::JobControl& control,
                                                 const SpaceProbe& space_probe) {
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  const auto archive = open_checked_archive(package, archive_path);
  if (!archive) return std::unexpected(archive.error());
  const auto folder = managed_path::create_dir_all(storage.root, package_folder(package));
  if (!folder) return std::unexpected(folder.error());
  const auto lock = lock_file_in(*folder, "install.lock", package_preparing_error);
  if (!lock) return std::unexpected(lock.error());
  // Asked only once the lock is held; otherwise two preparations could both find nothing and both
  // try to publish.
  const auto existing = entry_present(storage.root / copy_folder(package));
  if (!existing) return std::unexpected(existing.error());
  // An existing copy is verified but never rebuilt: if it is damaged, the caller gets the error
  // and the folder stays as it is.
  if (*existing) return verify_installed_package(package, storage.root / copy_folder(package));
  return unpack_and_publish(storage, package, *archive, archive_path, control, space_probe);
}

// The id is looked up for this storage's target, so a failed lookup ends here before the archive
// is opened.
Result<PreparedPackage> prepare_emulator_package_by_id(const EmulatorStorage& storage, std::string_view package_id,
                                                       const fs::path& archive, const download::JobControl& control,
                                                       const SpaceProbe& space_probe) {
  const auto package = find_package(package_id, storage.target);
  if (!package) return std::unexpected(package.error());
  return prepare_emulator_package(storage, *package, archive, control, space_probe);
}

// Works on a staged or a published folder alike. The receipt must first agree with the package
// list, then each file and link it names must agree with the disk.
Result<PreparedPackage> verify_installed_package(const EmulatorPackage& package, const fs::path& folder) {
  const auto text =
      emulator_storage::read_small_file(folder / receipt_name, max_package_receipt_bytes, package_checksum_error());
  if (!text) return std::unexpected(text.error());
  const auto receipt = json::read<PackageReceipt>(*text);
  if (!receipt) return std::unexpected(receipt.error());
  // An empty file list is refused outright, since the loop below would otherwise have nothing to
  // check.
  if (receipt->package_id != package.id || receipt->archive_sha256 != package.sha256 ||
      receipt->links != package.links || receipt->files.empty()) {
    return checksum_mismatch();
  }
  // Resolved once here, so that link targets can be compared with a canonical folder and the
  // returned paths are built on it.
  const auto content = emulator_storage::resolve_canonical(folder / "content");
  if (!content) return std::unexpected(content.error());
  for (const InstalledFile& file : receipt->files) {
    // The receipt is itself data from the disk, so its paths are validated before they are used to
    // open anything.
    if (auto valid = install::validate_relative_path(file.path); !valid) return std::unexpected(valid.error());
    if (auto intact = check_installed_file(*content, file, package_checksum_error()); !intact) {
      return std::unexpected(intact.error());
    }
  }
  for (const auto& [link, target] : receipt->links) {
    if (auto intact = check_link(*content, link, target); !intact) return std::unexpected(intact.error());
  }
  // The executable must be one of the files hashed above; otherwise its path would be returned
  // without its bytes having been compared.
  if (std::ranges::find(receipt->files, package.entrypoint, &InstalledFile::path) == receipt->files.end()) {
    return checksum_mismatch();
  }
  return PreparedPackage{package.id, *content, *content / package.entrypoint, package.version};
}

// Looks for a copy without needing the archive. Nothing published gives an empty result, an intact
// copy its paths, and a damaged one an error, so a caller can tell "prepare it" from "it is
// broken".
runtime::BlockingTask<std::optional<PreparedPackage>> check_existing_package_task(runtime::BlockingPool& pool,
                                                                                  fs::path root,
                                                                                  EmulatorPackage package) {
  return pool.spawn_blocking(
      [root = std::move(root), package = std::move(package)]() -> Result<std::optional<PreparedPackage>> {
        // Makes the package's folder even when there is no copy in it yet.
        if (auto made = managed_path::create_dir_all(root, package_folder(package)); !made) {
          return std::unexpected(made.error());
        }
        const auto existing = entry_present(root / copy_folder(package));
        if (!existing) return std::unexpected(existing.error());
        if (!*existing) return std::nullopt;
        auto verified = verify_installed_package(package, root / copy_folder(package));
        if (!verified) return std::unexpected(verified.error());
        return std::move(*verified);
      },
      LauncherError{codes::PACKAGE_WORKER, "A verificação do pacote foi interrompida."});
}

// The arguments are moved into the job, which may outlive this call. The space probe is the
// exception: it is held by reference and must live until the job has finished.
runtime::BlockingTask<PreparedPackage> prepare_package_task(runtime::BlockingPool& pool, EmulatorStorage storage,
                                                            EmulatorPackage package, fs::path archive,
                                                            download::JobControl control,
                                                            const SpaceProbe& space_probe) {
  return pool.spawn_blocking(
      [storage = std::move(storage), package = std::move(package), archive = std::move(archive),
       control = std::move(control),
       &space_probe] { return prepare_emulator_package(storage, package, archive, control, space_probe); },
      LauncherError{codes::PACKAGE_WORKER, "A preparação do pacote foi interrompida."});
}

runtime::BlockingTask<PreparedPackage> prepare_package_by_id_task(runtime::BlockingPool& pool, EmulatorStorage storage,
                                                                  std::string package_id, fs::path archive,
                                                                  download::JobControl control) {
  // No space probe is passed on, so the job uses the default from the function's declaration.
  return pool.spawn_blocking(
      [storage = std::move(storage), package_id = std::move(package_id), archive = std::move(archive),
       control = std::move(control)] { return prepare_emulator_package_by_id(storage, package_id, archive, control); },
      LauncherError{codes::PACKAGE_WORKER, "A preparação do pacote foi interrompida."});
}

}  // namespace launcher::emulator_install
