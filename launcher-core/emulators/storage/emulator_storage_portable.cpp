/*
 * Ties a standalone emulator to the data folder the launcher assigns it, by placing a symbolic
 * link where the emulator expects its portable folder. Preparation creates the folder, scans it,
 * links it, writes storage settings and then runs the same verification that later guards each
 * reuse. Verification only inspects: it derives the expected path again and compares canonical
 * paths, so a moved folder or redirected link is refused. Failures travel back as Result values,
 * and the first one ends the sequence, leaving the steps already done in place.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"

namespace launcher::emulator_storage {
namespace fs = std::filesystem;
using emulator::EmulatorKind;

namespace {

std::unexpected<LauncherError> conflict() {
  return fail(codes::SAVE_DIRECTORY_CONFLICT,
              "Já existe uma pasta portátil diferente ao lado do emulador. Preserve seus saves e revise essa pasta "
              "antes de preparar novamente.");
}

// No name means no link: portable_folder_path then yields an empty optional, and both preparation
// and verification skip their link step.
std::optional<std::string_view> portable_name(EmulatorKind kind) {
  switch (kind) {
    case EmulatorKind::melonDs:
    case EmulatorKind::cemu:
      return "portable";
    case EmulatorKind::azahar:
    case EmulatorKind::eden:
      return "user";
    default:
      return std::nullopt;
  }
}

// The folder the portable folder sits in: beside the executable, or beside its application bundle.
Result<fs::path> portable_parent(const fs::path& executable, PackageTarget target) {
  if (target == PackageTarget::windowsX64) {
    // A bare file name such as "emu.exe" has no parent; returning an empty path would make the
    // link location depend on the current directory.
    if (!executable.has_parent_path()) return folder_changed();
    return executable.parent_path();
  }
  if (target != PackageTarget::macArm64 && target != PackageTarget::macX64) return folder_changed();
  // Climbs to the nearest enclosing bundle: "/Apps/X.app/Contents/MacOS/x" stops at "/Apps/X.app"
  // and gives "/Apps". An executable outside any bundle is refused.
  for (fs::path path = executable; !path.empty(); path = path.parent_path()) {
    if (path.extension() == ".app") {
      if (!path.has_parent_path()) return folder_changed();
      return path.parent_path();
    }
    // The root is its own parent, so an absolute path never becomes empty and would loop forever
    // without this; a relative path ends through the loop condition.
    if (path == path.parent_path()) break;
  }
  return folder_changed();
}

// Compares path text, not file identity, so `expected` must already be canonical. An error from
// resolving is passed on unchanged.
Result<void> same_folder(const Result<fs::path>& canonical, const fs::path& expected) {
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != expected) return folder_changed();
  return {};
}

}  // namespace

Result<void> check_portable_folder(const fs::path& executable, EmulatorKind kind) {
  if (kind != EmulatorKind::rpcs3) return {};
  if (!executable.has_parent_path()) return folder_changed();
  const std::optional<bool> exists = entry_exists(executable.parent_path() / "portable");
  // An unanswerable lookup is kept apart from "absent", so an unreadable location does not pass as
  // free.
  if (!exists) return filesystem_error();
  if (*exists) return conflict();
  return {};
}

Result<std::optional<fs::path>> portable_folder_path(const fs::path& executable, EmulatorKind kind,
                                                     PackageTarget target) {
  const auto name = portable_name(kind);
  if (!name) return std::nullopt;
  const auto parent = portable_parent(executable, target);
  if (!parent) return std::unexpected(parent.error());
  return *parent / *name;
}

// Repeatable: an existing entry is left as it is and accepted only if the check passes. symlink
// never replaces an entry, so one appearing after the lookup makes the call fail.
Result<void> link_portable_folder(const fs::path& portable, const fs::path& data_folder) {
  const std::optional<bool> exists = entry_exists(portable);
  if (!exists) return filesystem_error();
  // The stand-in for a directory junction: a symbolic link with an absolute target.
  if (!*exists && ::symlink(data_folder.c_str(), portable.c_str()) != 0) return filesystem_error();
  return check_portable_link(portable, data_folder);
}

Result<void> check_portable_link(const fs::path& portable, const fs::path& data_folder) {
  struct stat info {};
  // lstat describes the link itself; stat would follow it and report a directory, making every
  // valid link look like a conflict.
  if (::lstat(portable.c_str(), &info) != 0) return folder_changed();
  if (!S_ISLNK(info.st_mode)) return conflict();
  std::error_code error;
  const fs::path target = fs::read_symlink(portable, error);
  if (error) return filesystem_error();
  // A link with a relative target is some other kind of link, not one this system made.
  if (!target.is_absolute()) return folder_changed();
  // `data_folder` must be canonical, since both the stored target and the link path are resolved
  // before being compared with it.
  if (auto same = same_folder(resolve_canonical(target), data_folder); !same) return same;
  return same_folder(resolve_canonical(portable), data_folder);
}

Result<fs::path> prepare_data_directory(const fs::path& root, EmulatorKind kind, const fs::path& executable,
                                        PackageTarget target) {
  // Runs before anything is created, so a conflict leaves the disk untouched.
  if (auto free = check_portable_folder(executable, kind); !free) return std::unexpected(free.error());
  const auto folder = data_directory_path(root, kind, target);
  if (!folder) return folder;
  if (auto made = create_below_root(root, *folder); !made) return std::unexpected(made.error());
  const auto canonical = prepare_ppsspp_save_directory(root, *folder);
  if (!canonical) return canonical;
  // The scan precedes linking and writing settings, so a folder with refused contents is never
  // attached to the emulator.
  if (auto scanned = scan_data_directory(*canonical); !scanned) return std::unexpected(scanned.error());
  const auto portable = portable_folder_path(executable, kind, target);
  if (!portable) return std::unexpected(portable.error());
  if (*portable) {
    if (auto linked = link_portable_folder(**portable, *canonical); !linked) return std::unexpected(linked.error());
  }
  if (auto written = write_storage_config(*canonical, kind); !written) return std::unexpected(written.error());
  if (auto verified = verify_data_directory(root, kind, executable, target, *canonical); !verified) {
    return std::unexpected(verified.error());
  }
  return canonical;
}

// `registered` must be the canonical path that preparation returned; any other spelling of the
// same folder fails the comparisons.
Result<void> verify_data_directory(const fs::path& root, EmulatorKind kind, const fs::path& executable,
                                   PackageTarget target, const fs::path& registered) {
  if (auto free = check_portable_folder(executable, kind); !free) return free;
  const auto expected = data_directory_path(root, kind, target);
  if (!expected) return std::unexpected(expected.error());
  if (auto same = same_folder(resolve_canonical(*expected), registered); !same) return same;
  // The location check returns the canonical form, so equality also proves that `registered`
  // itself is not reached through a link.
  if (auto same = same_folder(check_save_directory_location(root, registered), registered); !same) return same;
  const auto portable = portable_folder_path(executable, kind, target);
  if (!portable) return std::unexpected(portable.error());
  if (*portable) {
    if (auto linked = check_portable_link(**portable, registered); !linked) return linked;
  }
  if (auto scanned = scan_data_directory(registered); !scanned) return scanned;
  return check_config_redirects(registered, kind, target);
}

}  // namespace launcher::emulator_storage

namespace launcher {

runtime::BlockingTask<std::filesystem::path> prepare_data_directory_task(runtime::BlockingPool& pool,
                                                                         std::filesystem::path root,
                                                                         std::filesystem::path executable,
                                                                         emulator::EmulatorKind kind,
                                                                         PackageTarget target) {
  // The paths are moved into the closure because the task may outlive the caller's frame. The
  // error given here covers only an interrupted task; ordinary failures arrive through the
  // returned Result.
  return pool.spawn_blocking(
      [root = std::move(root), executable = std::move(executable), kind, target] {
        return emulator_storage::prepare_data_directory(root, kind, executable, target);
      },
      LauncherError{codes::SAVE_DIRECTORY_PENDING, "A preparação da pasta de dados foi interrompida."});
}

}  // namespace launcher
