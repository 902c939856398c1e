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

// A folder removed with everything in it when this is dropped, unless kept.
class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder();

  const std::filesystem::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The installer that was put in place, in a new temporary folder of its own: a start that does not happen
// drops the kind and so removes the folder; a started installer keeps it to run from.
struct InstallerKind {
  enum class Type { Nsis, Msi } type;
  std::filesystem::path path;
  std::string quoted_path;  // Msi: the path in double quotes, for the msiexec command line
  TemporaryFolder folder;
};

// A new folder "<app>-<version>-updater-<six random characters>" in the system's temporary directory,
// removed again when the answer is dropped unless it is kept. Io on failure.
Outcome<TemporaryFolder> make_temp_folder(const Update& update);

// A bare installer written into its new temporary folder.
struct InstallerFile {
  std::filesystem::path path;
  TemporaryFolder folder;
};

// A new temporary folder holding "<app>-<version>-installer<extension>" with every byte of `package`,
// created exclusively without following a link. On failure nothing of it stays.
Outcome<InstallerFile> write_installer_file(const Update& update, std::span<const std::uint8_t> package,
                                            std::string_view extension);

// Extracts a zip package into a new temporary folder under the extraction's path rules (no entry leaves
// the folder, no link, nothing replaced) and picks the first top-level file whose extension is exactly
// "exe" or "msi". ZipArchive, Io or InstallerNotInArchive, after which nothing of the folder stays.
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
