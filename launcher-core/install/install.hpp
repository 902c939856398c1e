#pragma once
// Installed games under the data root: the "installations" row with its receipt, the per-game lock, the
// check of an installation folder against its receipt, the installation job, uninstall and the start-up
// recovery of whatever an interrupted operation left behind.
//
// Folders, relative to the data root:
//   installations/<game>/<job>   exactly "receipt.json" and "content"
//   staging/<job>/<uuid>         an installation being assembled, or a folder being deleted
//   trash/<job>                  an installation being uninstalled
//   locks/<game>.lock            the game lock
// A whole folder only ever moves by one rename that never replaces, so it is never seen half in place.
// Every operation blocks: callers run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/installation.hpp"
#include "base/sha256.hpp"
#include "catalog/store.hpp"
#include "os/file_lock.hpp"
#include "os/managed_path.hpp"
#include "queue/download_events.hpp"
#include "queue/job_control.hpp"

namespace launcher::install {

inline constexpr std::uint64_t max_receipt_bytes = 16 * 1024 * 1024;

// Any I/O failure, its cause dropped: the one file-system error the user sees.
template <class... Failure>
LauncherError filesystem_error(const Failure&... failure) {
  return LauncherError::from_io_error(failure...);
}

// Records and receipts.

// The game's row, or none. Every failure, unreadable JSON columns included, is "DATABASE_ERROR".
Result<std::optional<Installation>> read_installation(const LibraryStore& store, std::string_view game_id);
// Writes the row and makes the receipt's job "ready" in one transaction; a refused commit writes nothing.
Result<void> commit_installation(const LibraryStore& store, const Receipt& receipt);
Result<Receipt> read_receipt(const managed_path::OpenFile& folder);
// Creates "receipt.json" in the folder, flushed to disk before it is closed.
Result<void> write_receipt(const managed_path::OpenFile& folder, const Receipt& receipt);

// Held from `lock_game` until dropped, or until the holding process ends; a child that was handed its
// descriptor holds it too, until it ends.
class GameLock {
 public:
  explicit GameLock(os::FileLock lock) : lock_(std::move(lock)) {}
  int descriptor() const { return lock_.file().fd(); }

 private:
  os::FileLock lock_;
};

// Never waits: a lock held anywhere else, in this process too, is "INSTALLATION_BUSY".
Result<GameLock> lock_game(const std::filesystem::path& data_root, std::string_view game_id);

// The mark of a game's play session, a lock of its own ("locks/<game>.session.lock") that the session
// holds before and beside the game's: held elsewhere, the game is still open in the emulator of an earlier
// session, and the answer is "INSTALLATION_BUSY" saying so. Operations other than play never take it.
Result<GameLock> mark_game_session(const std::filesystem::path& data_root, std::string_view game_id);

// Verification and removal of an installation folder.

struct Listing {
  std::set<std::string> files;
  std::set<std::string> directories;
};

// Folders and files are given open: everything below them is reached by descriptor, without links.
// Quick mode compares sizes only: the launch check, which must not hash the game.
Result<void> verify_installed_files(const LibraryStore& store, const managed_path::OpenFile& folder,
                                    const Receipt& receipt, const download::JobControl& control, bool quick);
Result<Listing> list_content_files(const managed_path::OpenFile& content);

// The installation job.

Result<Installation> install_job(const LibraryStore& store, const std::filesystem::path& data_root,
                                 std::string_view job_id, const download::JobControl& control,
                                 const download::EventSender& events);

// Launch check, uninstall, discard and recovery.

Result<Installation> load_verified_installation(const LibraryStore& store, const std::filesystem::path& data_root,
                                                std::string_view game_id);
Result<void> uninstall_game(const LibraryStore& store, const std::filesystem::path& data_root,
                            std::string_view game_id);
Result<void> discard_uncommitted_install(const LibraryStore& store, const std::filesystem::path& data_root,
                                         std::string_view job_id);

// What the start-up sweep could not recover; it stays as it was for the user or a later start.
struct RecoveryFailure {
  std::string item;  // a job id, or the folder's path under the data root
  LauncherError error;
};

// Fails only when the data root or the queue cannot be read; every other failure is reported on the
// standard error stream, returned, and leaves its job's folders as they were.
Result<std::vector<RecoveryFailure>> recover_installations(const LibraryStore& store,
                                                           const std::filesystem::path& data_root);

}  // namespace launcher::install
