/*
 * Resolves a path through std::filesystem::canonical without exceptions, so a missing path comes
 * back as an error value.
 */
#include "emulators/storage/canonical_path.hpp"

namespace launcher::emulator {

os::IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(error);
  return canonical;
}

}  // namespace launcher::emulator
