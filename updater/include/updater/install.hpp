#pragma once
// The pieces of the installer start: what a package is, where its installer is put, and the command line
// the NSIS or MSI installer receives.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.hpp"

namespace updater {

enum class PackageFormat { Zip, Nsis, Msi };

// By the first bytes: a zip archive (also the spanned "PK00" form), an NSIS executable ("MZ") or an MSI
// package (the compound-file signature); anything else is InvalidInstallerFormat.
Outcome<PackageFormat> detect_package_format(std::span<const std::uint8_t> package);

// A file deleted when this is dropped, unless kept.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The installer that was put in place. A bare installer owns its file: dropping the kind deletes it.
struct InstallerKind {
  enum class Type { Nsis, Msi } type;
  std::filesystem::path path;
  std::string quoted_path;  // Msi: the path in double quotes, for the msiexec command line
  TemporaryFile owned;      // empty for an installer extracted from a zip package
};

// A new folder "<app>-<version>-updater-<six random characters>" in the system's temporary directory.
// Nothing removes it again. Io on failure.
Outcome<std::filesystem::path> make_temp_folder(const Update& update);

// A new temporary folder holding "<app>-<version>-installer<extension>" with every byte of `package`,
// created exclusively without following a link. A file that was created is deleted again on failure.
Outcome<TemporaryFile> write_installer_file(const Update& update, std::span<const std::uint8_t> package,
                                            std::string_view extension);

// Extracts a zip package into a new temporary folder under the extraction's path rules (no entry leaves
// the folder, no link, nothing replaced) and picks the first top-level file whose extension is exactly
// "exe" or "msi". ZipArchive, Io or InstallerNotInArchive.
Outcome<InstallerKind> install_from_zip(const Update& update, std::span<const std::uint8_t> package);

std::string quote_path(const std::filesystem::path& path);
// One process argument for the NSIS command line.
std::string nsis_argument(std::string_view argument);
// One process argument inside the MSI property LAUNCHAPPARGS.
std::string msi_property_argument(std::string_view argument);

// "SYSTEMROOT" + "\System32\msiexec.exe", or "msiexec.exe" without a usable SYSTEMROOT.
std::string msiexec_program();

// The program and parameter text for the installer, from the install mode, the relaunch setting, the
// process arguments (without the first) and the installer arguments.
InstallerCommand installer_command(const InstallerKind& kind, const UpdateContext& context);

}  // namespace updater
