// RetroArch's shared assets, shipped inside its macOS application bundle as a zip archive, unpacked once
// per archive digest into a verified folder of the library.
#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "emulators/packages/emulator.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "install/archive/archive.hpp"
#include "install/install.hpp"
#include "install/install_folders.hpp"

namespace launcher::emulator_install {
namespace {

namespace fs = std::filesystem;

// Holds "prepare.lock" and one folder per digest of the assets archive.
constexpr std::string_view resources_folder = "emulators/retroarch-resources";

// One message for a receipt that does not match the folder and for a file whose size or digest
// differs.
LauncherError resources_changed() {
  return {codes::EMULATOR_RESOURCES,
          "Os recursos do RetroArch estão incompletos ou foram modificados. Prepare uma cópia íntegra do emulador."};
}

// The executable itself or its nearest ancestor whose name ends in ".app", exactly so.
std::optional<fs::path> find_bundle(const fs::path& executable) {
  // Stops at the root, whose parent is itself and would keep the loop going forever.
  // "/Applications/RetroArch.app/Contents/MacOS/RetroArch" is answered on the fourth pass.
  for (fs::path path = executable; path.has_relative_path(); path = path.parent_path()) {
    const std::string name = path.filename().native();
    // Only the text after the last dot counts, so "RetroArch.app.bak" and "RetroArch.APP" are
    // passed over.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && std::string_view(name).substr(dot + 1) == "app") return path;
  }
  return std::nullopt;
}

// Follows the same path as a package: staging, extraction, receipt, verification, publishing. The
// caller must hold the lock and have found no folder for this digest.
Result<fs::path> unpack_resources(const fs::path& root, const fs::path& archive, std::string_view digest,
                                  const download::JobControl& control, const SpaceProbe& space_probe) {
  const auto staging = create_staging(root);
  if (!staging) return std::unexpected(staging.error());
  managed_path::OpenFile content(install::listing_of(staging->content));
  if (content.fd() < 0) return std::unexpected(LauncherError::from_io_error());
  auto context = archive::ExtractionContext::create(std::move(content), staging->path / "content",
                                                    archive::resources_byte_budget, control, space_probe);
  if (!context) return std::unexpected(context.error());
  context->entry_limit = archive::package_entry_limit;
  // The null pointer stands where packages pass their list of links; the resources have none to
  // give.
  if (auto extracted = archive::extract_archive(*context, archive, ArchiveFormat::zip, "", nullptr); !extracted) {
    return std::unexpected(extracted.error());
  }
  // A bare list of files is enough here, because the archive's digest is already the name of the
  // folder.
  const auto receipt = json::write(std::move(*context).into_files());
  if (!receipt) return std::unexpected(receipt.error());
  if (auto written = write_receipt(*staging, *receipt); !written) return std::unexpected(written.error());
  // Done while still in staging, so an archive without an "assets" folder is refused before it
  // takes the published name.
  if (auto verified = verify_retroarch_resources(staging->path); !verified) return std::unexpected(verified.error());
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  const std::string target = std::string(resources_folder) + "/" + std::string(digest);
  if (auto moved = publish_staging(root, *staging, target); !moved) return std::unexpected(moved.error());
  // The same path that verification returns for a copy that already exists, so callers see no
  // difference between the two cases.
  return root / target / "content";
}

}  // namespace

// Passed to the lock helper, so contention speaks of the resources and not of the emulator
// package.
LauncherError package_busy_error(std::error_code failure) {
  if (failure == std::errc::operation_would_block) {
    return {codes::PACKAGE_BUSY, "Os recursos do emulador já estão sendo preparados."};
  }
  return LauncherError::from_io_error();
}

// An executable outside an application bundle has no such archive, which gives an empty result and
// no error.
Result<std::optional<fs::path>> prepare_retroarch_resources(const fs::path& root, const fs::path& executable,
                                                            std::optional<download::JobControl> control,
                                                            const SpaceProbe& space_probe) {
  const auto bundle = find_bundle(executable);
  if (!bundle) return std::nullopt;
  const fs::path archive = *bundle / "Contents/Resources/assets.zip";
  // Without a control from the caller, the work runs under one that cannot be stopped.
  const download::JobControl running = control ? std::move(*control) : download::JobControl::unstoppable();
  if (auto checked = running.ensure_running(); !checked) return std::unexpected(checked.error());
  // The digest picks the folder, so a RetroArch with other assets gets a new copy, and an
  // unchanged one finds its copy again.
  const auto digest = emulator::sha256_file(archive);
  if (!digest) return std::unexpected(digest.error());

  const auto folder = managed_path::create_dir_all(root, resources_folder);
  if (!folder) return std::unexpected(folder.error());
  const auto lock = lock_file_in(*folder, "prepare.lock", package_busy_error);
  if (!lock) return std::unexpected(lock.error());
  // Checked under the lock, so a second caller cannot publish between this answer and the
  // unpacking.
  const auto existing = entry_present(*folder / *digest);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return verify_retroarch_resources(*folder / *digest);
  return unpack_resources(root, archive, *digest, running, space_probe);
}

// Stricter than the package check: the files on disk must be exactly those in the receipt, with
// none missing and none added.
Result<fs::path> verify_retroarch_resources(const fs::path& folder) {
  if (auto real = managed_path::ensure_dir(folder); !real) return std::unexpected(real.error());
  if (auto real = managed_path::ensure_dir(folder / "content"); !real) return std::unexpected(real.error());
  const auto text =
      emulator_storage::read_small_file(folder / receipt_name, install::max_receipt_bytes, resources_changed());
  if (!text) return std::unexpected(text.error());
  const auto receipt = json::read<std::vector<InstalledFile>>(*text);
  if (!receipt) return std::unexpected(receipt.error());
  const auto content = managed_path::open_folder(folder, "content", false);
  if (!content) return std::unexpected(content.error());
  const auto listing = install::list_content_files(*content);
  if (!listing) return std::unexpected(listing.error());

  // A set drops repeated paths, so a receipt naming "assets/a" twice gives 1 path against 2
  // entries and is refused.
  std::set<std::string> listed;
  for (const InstalledFile& file : *receipt) listed.insert(file.path);
  if (receipt->empty() || listed.size() != receipt->size() || listed != listing->files ||
      !listing->directories.contains("assets")) {
    return std::unexpected(resources_changed());
  }
  // The names are settled first, so the costly hashing only starts when the two lists agree.
  for (const InstalledFile& file : *receipt) {
    if (auto intact = check_installed_file(folder / "content", file, resources_changed()); !intact) {
      return std::unexpected(intact.error());
    }
  }
  return folder / "content";
}

runtime::BlockingTask<std::optional<fs::path>> retroarch_resources_task(runtime::BlockingPool& pool, fs::path root,
                                                                        fs::path executable,
                                                                        download::JobControl control) {
  // The job owns its copies of the paths and the control, and leaves the space probe at its
  // declared default.
  return pool.spawn_blocking(
      [root = std::move(root), executable = std::move(executable), control = std::move(control)] {
        return prepare_retroarch_resources(root, executable, control);
      });
}

}  // namespace launcher::emulator_install
