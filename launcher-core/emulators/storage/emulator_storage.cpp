/*
 * Decides where an emulator keeps its data, prepares and judges that folder, and holds it under a
 * lock. Locking runs the whole chain: the kind gives a path, the folder is created, its canonical
 * form is checked against the forbidden places, and after that the lock file is opened inside it.
 * The PPSSPP folder takes another way: it is worked out from the executable's place, judged before
 * and after creation, and proven writable with a probe file. The scan walks a data folder and
 * stops at the first thing that is neither a plain file nor a folder.
 */
#include "emulators/storage/emulator_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "emulators/storage/canonical_path.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_storage {
namespace fs = std::filesystem;
using emulator::EmulatorKind;

namespace {

// The scanned folder has depth 0, so folders at depth 64 are still read and one at depth 65 ends
// the scan.
constexpr std::size_t max_scan_depth = 64;
// Counted over the whole scan, not for each folder.
constexpr std::size_t max_scan_entries = 100000;
constexpr std::size_t max_marker_bytes = 65536;
constexpr std::string_view probe_text = "launcher save directory probe";
// A file of this name does not mean the folder is in use: an existing one is opened again and the
// lock on it decides.
constexpr char lock_file_name[] = ".launcher-session.lock";

std::unexpected<LauncherError> location_unsafe() {
  return fail(codes::SAVE_DIRECTORY_UNSAFE,
              "A pasta de saves precisa ficar fora das instalações de jogos e emuladores.");
}

// Serves links and special files as well as folders nested deeper than max_scan_depth.
std::unexpected<LauncherError> scan_unsafe() {
  return fail(codes::SAVE_DIRECTORY_UNSAFE,
              "A pasta de dados contém um link ou arquivo especial. Mantenha os saves em arquivos e pastas "
              "regulares, fora das instalações.");
}

// A plain error, not wrapped in std::unexpected, because read_small_file also takes it as its "too
// large" argument.
LauncherError ppsspp_pending() {
  return LauncherError{codes::SAVE_DIRECTORY_PENDING,
                       "Não foi possível determinar a pasta de saves do PPSSPP. Prepare o pacote oficial ou confira "
                       "sua configuração."};
}

// Save folders may be neither game installations nor unpacked packages, nor anything below them.
bool forbidden_place(const fs::path& folder, const fs::path& canonical_root) {
  // Both paths must already have their links resolved, since is_within compares components and
  // does not look at the disk.
  return is_within(folder, canonical_root / "installations") ||
         is_within(folder, canonical_root / "emulators" / "packages");
}

// The folder's components below the root as "/"-separated text, for the managed folder creation.
Result<std::string> relative_text(const fs::path& folder, const fs::path& root) {
  // With the root /data, the folder /data/saves/nds gives "saves/nds". The root itself gives "."
  // and is refused, as is anything that would climb out through "..".
  std::string text;
  for (const fs::path& component : folder.lexically_relative(root)) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == ".." || name == "/" || !valid_utf8(name)) return folder_changed();
    text += (text.empty() ? "" : "/") + name;
  }
  if (text.empty()) return folder_changed();
  return text;
}

// The nearest existing folder on the way to `folder` and the components still to create below it.
Result<std::pair<fs::path, fs::path>> nearest_existing(const fs::path& folder) {
  // Walks upwards and moves each missing name to the front of `missing`: when /a is all that
  // exists, /a/b/c ends as /a with b/c still to create.
  fs::path existing = folder;
  fs::path missing;
  for (;;) {
    // Links are not followed here, so a dangling link counts as existing and later fails to
    // resolve, instead of being taken for a folder still to create.
    const std::optional<bool> exists = entry_exists(existing);
    if (!exists) return filesystem_error();
    if (*exists) return std::pair{existing, missing};
    // The parent of a bare root is that root again; without this exit the loop would not end.
    if (!existing.has_relative_path()) return std::unexpected(ppsspp_pending());
    missing = existing.filename() / missing;
    existing = existing.parent_path();
  }
}

// Creates, writes, flushes and removes a file, so a folder that is read-only or full fails now and
// not when the emulator saves. The random name keeps it apart from the user's files.
Result<void> write_probe(const fs::path& folder) {
  const std::string name = "launcher-save-probe-" + os::Uuid::random_v4().to_string() + ".tmp";
  {
    auto file = managed_path::create_new_file(folder, name);
    if (!file) return std::unexpected(file.error());
    if (!os::write_all(file->fd(), probe_text) || ::fsync(file->fd()) != 0) return filesystem_error();
  }
  if (::unlink((folder / name).c_str()) != 0) return filesystem_error();
  return {};
}

// Opens the folder itself, never through a link: a folder swapped for a link after it was listed fails.
int open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct ScanState {
  // Used as a stack: each folder still to read, with its depth.
  std::vector<std::pair<fs::path, std::size_t>> pending;
  std::size_t entries = 0;
};

// Judges one folder's entries and queues its subfolders.
Result<void> scan_folder(ScanState& scan, const fs::path& folder, std::size_t depth) {
  const int fd = open_folder(folder);
  if (fd < 0) {
    if (depth > 0 && errno == ENOENT) return {};  // removed while the scan ran
    return filesystem_error();
  }
  // On success the stream owns the descriptor and closedir closes both; a failed call leaves the
  // descriptor to be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return filesystem_error();
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error; errno, cleared before each call, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return filesystem_error();
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Entry 100,000 still passes and the next one fails, which bounds the time and the size of the
    // queue.
    if (++scan.entries > max_scan_entries) {
      return fail(codes::SAVE_DIRECTORY_LIMIT,
                  "A pasta de dados excede 100 mil entradas. Separe arquivos que não são dados do emulador antes de "
                  "verificar novamente.");
    }
    // The entry's own attributes, link count included, without opening it.
    struct stat info {};
    // Looked up relative to the open folder, so the answer concerns the folder being read even if
    // its path now leads elsewhere. A link is described as itself and so falls under the refusal
    // below.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Deleted between the listing and this call: nothing is left to judge.
      if (errno == ENOENT) continue;
      return filesystem_error();
    }
    if (S_ISDIR(info.st_mode)) {
      scan.pending.emplace_back(folder / entry->d_name, depth + 1);
    } else if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
      // A regular file with a second hard link is refused too, because its content can also be
      // changed through another name, perhaps outside this folder.
      return scan_unsafe();
    }
  }
}

}  // namespace

// Does nothing, and succeeds, for a folder outside the root, such as the one RPCS3 uses on a Mac;
// the caller has to create that one itself.
Result<void> create_below_root(const fs::path& root, const fs::path& folder) {
  if (!is_within(folder, root)) return {};
  const auto relative = relative_text(folder, root);
  if (!relative) return std::unexpected(relative.error());
  if (auto made = managed_path::create_dir_all(root, *relative); !made) return std::unexpected(made.error());
  return {};
}

std::unexpected<LauncherError> folder_changed() {
  return fail(codes::SAVE_DIRECTORY_CHANGED,
              "A pasta de dados do emulador mudou. Restaure a pasta preparada pelo launcher antes de jogar.");
}

// True when `base` is used up before the paths differ. Whole components are compared: /data/saves
// is within /data, /database is not, and a path is within itself. Nothing is resolved, so ".." or
// links in the input would mislead it.
bool is_within(const fs::path& path, const fs::path& base) {
  auto [base_end, path_end] = std::ranges::mismatch(base, path);
  (void)path_end;
  return base_end == base.end();
}

bool has_parent_component(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& component) { return component == ".."; });
}

Result<fs::path> resolve_canonical(const fs::path& path) {
  auto result = emulator::canonical_path(path);
  if (!result) return filesystem_error();
  return std::move(*result);
}

// Three answers: present, absent, or nothing when the question failed, for example for lack of
// permission. Callers must not take the third for absent. A link counts as present whatever it
// points to.
std::optional<bool> entry_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::nullopt;
}

Result<std::string> read_small_file(const fs::path& path, std::size_t limit, LauncherError too_large) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  // One byte more than allowed is requested, so a file of exactly `limit` bytes can be told from a
  // longer one without reading the rest.
  auto bytes = os::read_up_to(file->fd(), limit + 1);
  if (!bytes) return filesystem_error();
  if (bytes->size() > limit) return std::unexpected(std::move(too_large));
  return std::move(*bytes);
}

// Works out the path and touches nothing on disk. The target matters for RPCS3 alone, whose folder
// on a Mac lies in the user's home and not under the data root.
Result<fs::path> data_directory_path(const fs::path& root, EmulatorKind kind, PackageTarget target) {
  const fs::path saves = root / "saves";
  switch (kind) {
    case EmulatorKind::melonDs:
      return saves / "nds";
    case EmulatorKind::azahar:
      return saves / "3ds";
    case EmulatorKind::dolphin:
      return saves / "dolphin";
    case EmulatorKind::pcsx2:
      return saves / "ps2";
    case EmulatorKind::cemu:
      return saves / "wiiu";
    case EmulatorKind::eden:
      return saves / "switch";
    case EmulatorKind::rpcs3:
      if (target == PackageTarget::macArm64 || target == PackageTarget::macX64) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return folder_changed();
        return fs::path(home) / "Library" / "Application Support" / "rpcs3";
      }
      return saves / "ps3";
    case EmulatorKind::retroArch:
    case EmulatorKind::ppsspp:
      break;
  }
  return fail(codes::PROFILE_UNAVAILABLE, "Este perfil usa outro fluxo de saves.");
}

// Returns the canonical folder, which callers should use from then on, because that is the path
// that was judged. The folder must exist.
Result<fs::path> check_save_directory_location(const fs::path& root, const fs::path& folder) {
  if (!folder.is_absolute() || has_parent_component(folder)) return location_unsafe();
  const auto canonical_root = resolve_canonical(root);
  if (!canonical_root) return canonical_root;
  const auto canonical_folder = resolve_canonical(folder);
  if (!canonical_folder) return canonical_folder;
  std::error_code error;
  if (!fs::is_directory(*canonical_folder, error)) return location_unsafe();
  if (forbidden_place(*canonical_folder, *canonical_root)) return location_unsafe();
  return canonical_folder;
}

Result<fs::path> prepare_ppsspp_save_directory(const fs::path& root, const fs::path& folder) {
  if (!folder.is_absolute() || has_parent_component(folder)) return std::unexpected(ppsspp_pending());
  const auto existing = nearest_existing(folder);
  if (!existing) return std::unexpected(existing.error());
  // The existing part may run through links and is resolved first; the components below it do not
  // exist yet, so appending them gives the real destination.
  const auto canonical_ancestor = resolve_canonical(existing->first);
  if (!canonical_ancestor) return canonical_ancestor;
  const auto canonical_root = resolve_canonical(root);
  if (!canonical_root) return canonical_root;
  // Judged on where the folder will be, before anything is created.
  if (forbidden_place((*canonical_ancestor / existing->second).lexically_normal(), *canonical_root)) {
    return location_unsafe();
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return filesystem_error();
  // Judged again on what now exists, as the folders may have changed between the first judgement
  // and the creation.
  auto prepared = check_save_directory_location(root, folder);
  if (!prepared) return prepared;
  if (auto probed = write_probe(*prepared); !probed) return std::unexpected(probed.error());
  return prepared;
}

// Uses an explicit stack instead of recursion, so nesting costs no call depth.
Result<void> scan_data_directory(const fs::path& folder) {
  ScanState scan;
  scan.pending.emplace_back(folder, 0);
  while (!scan.pending.empty()) {
    // Moved out before pop_back: the element dies there, and scan_folder may grow the vector.
    auto [next, depth] = std::move(scan.pending.back());
    scan.pending.pop_back();
    if (depth > max_scan_depth) return scan_unsafe();
    if (auto scanned = scan_folder(scan, next, depth); !scanned) return scanned;
  }
  return {};
}

Result<DataDirectoryLock> lock_data_directory(const fs::path& root, EmulatorKind kind, PackageTarget target) {
  const auto folder = data_directory_path(root, kind, target);
  if (!folder) return std::unexpected(folder.error());
  if (auto made = create_below_root(root, *folder); !made) return std::unexpected(made.error());
  std::error_code error;
  // For a folder below the root this finds it already made; for one outside, this call creates it.
  fs::create_directories(*folder, error);
  if (error) return filesystem_error();
  const auto canonical_folder = check_save_directory_location(root, *folder);
  if (!canonical_folder) return std::unexpected(canonical_folder.error());

  // Creation is tried first and an existing file opened second, so when two callers race, the
  // loser opens the winner's file and both compete for the same lock.
  auto file = managed_path::create_new_file(*canonical_folder, lock_file_name);
  if (!file && entry_exists(*canonical_folder / lock_file_name) == true) {
    file = managed_path::open_regular_file(*canonical_folder / lock_file_name, false);
  }
  if (!file) return std::unexpected(file.error());
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) {
    // Somebody else holds the lock; other errors say nothing about a running emulator and are
    // reported as file system errors.
    if (lock.error() == std::errc::operation_would_block) {
      return fail(codes::EMULATOR_RUNNING,
                  "Este emulador já está aberto. Encerre o jogo ou a configuração antes de continuar.");
    }
    return filesystem_error();
  }
  return DataDirectoryLock(std::move(*lock));
}

// Without "installed.txt" beside the executable, the folder is "memstick" next to it; with it, the
// first line of that file names the folder. The path is neither created nor judged here.
Result<fs::path> ppsspp_memstick_directory(const fs::path& executable, PackageTarget target) {
  if (target != PackageTarget::windowsX64) return std::unexpected(ppsspp_pending());
  const fs::path folder = executable.parent_path();
  if (folder.empty()) return std::unexpected(ppsspp_pending());
  const fs::path marker = folder / "installed.txt";
  const std::optional<bool> exists = entry_exists(marker);
  if (!exists) return filesystem_error();
  if (!*exists) return folder / "memstick";

  const auto bytes = read_small_file(marker, max_marker_bytes, ppsspp_pending());
  if (!bytes) return std::unexpected(bytes.error());
  if (!valid_utf8(*bytes)) return std::unexpected(ppsspp_pending());
  std::string_view text = *bytes;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  // The first line, or the whole text when it has no LF. A CR is dropped only before an LF:
  // "/mnt/psp\r\n" gives "/mnt/psp".
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || !line.starts_with('/')) return std::unexpected(ppsspp_pending());
  return fs::path(line);
}

}  // namespace launcher::emulator_storage

namespace launcher {

// The root is resolved once here, so the data folders built from it start out in canonical form.
Result<EmulatorStorage> EmulatorStorage::create(LibraryStore store, const std::filesystem::path& data_root,
                                                PackageTarget target) {
  if (auto made = managed_path::create_dir_all(data_root, "emulators"); !made) return std::unexpected(made.error());
  auto root = emulator::canonical_path(data_root);
  if (!root) return std::unexpected(LauncherError::from_io_error(root.error()));
  return EmulatorStorage{std::move(store), std::move(*root), target};
}

}  // namespace launcher
