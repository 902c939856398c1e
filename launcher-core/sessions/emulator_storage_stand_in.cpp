/*
 * Prepares the data root and locks one emulator's saves folder for a session. The lock function
 * maps the emulator kind to a folder, creates or opens the lock file there, and tries an exclusive
 * lock without waiting.
 */
#include "sessions/emulator_storage_stand_in.hpp"

#include <sys/stat.h>

#include <string>

#include "os/managed_path.hpp"

namespace launcher::session {
namespace {

const char* data_folder_of(emulator::EmulatorKind kind) {
  switch (kind) {
    case emulator::EmulatorKind::melonDs:
      return "nds";
    case emulator::EmulatorKind::azahar:
      return "3ds";
    case emulator::EmulatorKind::dolphin:
      return "dolphin";
    case emulator::EmulatorKind::pcsx2:
      return "ps2";
    case emulator::EmulatorKind::cemu:
      return "wiiu";
    case emulator::EmulatorKind::eden:
      return "switch";
    case emulator::EmulatorKind::rpcs3:
      return "ps3";
    // These kinds have no folder of their own here; the null makes lock_emulator_data_folder
    // answer PROFILE_UNAVAILABLE.
    case emulator::EmulatorKind::retroArch:
    case emulator::EmulatorKind::ppsspp:
      break;
  }
  return nullptr;
}

}  // namespace

Result<std::filesystem::path> canonical_data_root(const std::filesystem::path& data_root) {
  // This comes first because std::filesystem::canonical fails on a path that does not exist.
  if (auto made = managed_path::create_dir_all(data_root, "emulators"); !made) return std::unexpected(made.error());
  std::error_code error;
  auto canonical = std::filesystem::canonical(data_root, error);
  if (error) return std::unexpected(LauncherError::from_io_error(error));
  return canonical;
}

Result<os::FileLock> lock_emulator_data_folder(const std::filesystem::path& data_root, emulator::EmulatorKind kind) {
  const char* folder = data_folder_of(kind);
  if (!folder) return fail(codes::PROFILE_UNAVAILABLE, "Este perfil usa a preparação integrada do launcher.");
  const std::string relative = std::string("saves/") + folder + "/.launcher-session.lock";
  auto file = managed_path::create_new_file(data_root, relative);
  if (!file) {
    struct stat entry {};
    // Creation also fails when an earlier session left the file behind. If nothing is at the path,
    // the creation error is the real one; otherwise the existing entry is opened instead.
    if (::lstat((data_root / relative).c_str(), &entry) != 0) return std::unexpected(file.error());
    file = managed_path::open_regular_file(data_root, relative, false);
    if (!file) return std::unexpected(file.error());
  }
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) {
    // Would-block alone means another holder; other lock failures are reported as I/O errors.
    if (lock.error() != std::errc::operation_would_block) return std::unexpected(LauncherError::from_io_error());
    return fail(codes::EMULATOR_RUNNING,
                "Este emulador já está aberto. Encerre o jogo ou a configuração antes de continuar.");
  }
  return std::move(*lock);
}

}  // namespace launcher::session
