// A zip package: extracted with the library's zip reader and path rules into a new temporary folder, then
// the installer is the first top-level file with the extension "exe" or "msi".
#include <sys/mman.h>
#include <unistd.h>

#include "install/archive/archive.hpp"
#include "os/file_io.hpp"
#include "updater/install.hpp"

namespace updater {
namespace {

// Far above any installer, so a package that unpacks to more is refused rather than filling the disk.
constexpr std::uint64_t max_extracted_bytes = 2ull * 1024 * 1024 * 1024;

UpdaterError zip_error(const launcher::LauncherError& error) {
  return UpdaterError::wrap(ErrorKind::ZipArchive, error.display());
}

// The bytes as an anonymous in-memory file, which the zip reader reads like the archive files it knows.
Outcome<launcher::managed_path::OpenFile> in_memory_file(std::span<const std::uint8_t> bytes) {
  launcher::managed_path::OpenFile file(::memfd_create("update-package", MFD_CLOEXEC));
  if (file.fd() < 0) return failure(UpdaterError::io(std::error_code(errno, std::system_category())));
  auto written =
      launcher::os::write_all(file.fd(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return failure(UpdaterError::io(written.error()));
  return file;
}

Outcome<void> extract_zip(const std::filesystem::path& folder, std::span<const std::uint8_t> package) {
  auto archive = in_memory_file(package);
  if (!archive) return failure(archive.error());
  auto context = launcher::archive::ExtractionContext::create(folder, max_extracted_bytes,
                                                              launcher::download::JobControl::unstoppable(),
                                                              launcher::install::available_space_probe);
  if (!context) return failure(zip_error(context.error()));
  auto extracted = launcher::archive::extract_archive(*context, *archive, launcher::ArchiveFormat::zip, "", nullptr);
  if (!extracted) return failure(zip_error(extracted.error()));
  return {};
}

}  // namespace

Outcome<InstallerKind> install_from_zip(const Update& update, std::span<const std::uint8_t> package) {
  auto folder = make_temp_folder(update);
  if (!folder) return failure(folder.error());
  if (auto extracted = extract_zip(folder->path(), package); !extracted) return failure(extracted.error());
  std::error_code error;
  std::filesystem::directory_iterator entries(folder->path(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto path = entries->path();
    const auto extension = path.extension().string();
    if (extension == ".exe") return InstallerKind{InstallerKind::Type::Nsis, path, "", std::move(*folder)};
    if (extension == ".msi") return InstallerKind{InstallerKind::Type::Msi, path, quote_path(path), std::move(*folder)};
  }
  if (error) return failure(UpdaterError::io(error));
  return failure(UpdaterError(ErrorKind::InstallerNotInArchive));
}

}  // namespace updater
