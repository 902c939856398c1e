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
#include "os/file_lock.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_install {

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
