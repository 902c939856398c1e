/*
 * Brings the installation folders, the trash and the installation rows of the store back into
 * agreement, and holds the operations that depend on that agreement. Each folder is judged by
 * three witnesses: the receipt inside it, the game's row, and the job in the queue when there is
 * one. Uninstalling goes through the trash in steps whose order lets a later recovery tell which
 * step was reached. Recovery takes the queued jobs first, then the folders no queued job claims,
 * and gathers failures per item. Folders are moved back or deleted only once their contents match
 * their receipt.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <unordered_set>

#include "base/uuid.hpp"
#include "install/install.hpp"
#include "install/install_internal.hpp"
#include "os/managed_path.hpp"
#include "queue/download_store.hpp"

namespace launcher::install {
namespace fs = std::filesystem;

namespace {

std::unexpected<LauncherError> changed() { return std::unexpected(installation_changed()); }

// A folder with its receipt, after checking that the receipt names the job the folder is filed under;
// the folder and the one holding it stay open for the steps that follow.
struct Found {
  // What move_folder takes when the folder has to move; `folder` is what the verification reads
  // through.
  managed_path::Place place;
  managed_path::OpenFile folder;
  Receipt receipt;
};

// Compares nothing by itself: open_folder adds the check of the job id and open_committed the
// check against the whole row.
Result<Found> open_found(const fs::path& data_root, std::string_view relative) {
  auto place = managed_path::locate(data_root, relative, false);
  if (!place) return std::unexpected(place.error());
  auto folder = managed_path::open_folder_at(*place, false);
  if (!folder) return std::unexpected(folder.error());
  auto receipt = read_receipt(*folder);
  if (!receipt) return std::unexpected(receipt.error());
  return Found{std::move(*place), std::move(*folder), std::move(*receipt)};
}

Result<Found> open_folder(const fs::path& data_root, const std::string& relative, std::string_view job_id) {
  auto found = open_found(data_root, relative);
  // The caller takes the job id from the folder's name or the queue, so a receipt that ended up
  // under another job's folder is refused here.
  if (found && found->receipt.job_id != job_id) return changed();
  return found;
}

// The committed folder of the game's row, checked against its receipt.
Result<Found> open_committed(const fs::path& data_root, const Installation& row) {
  auto found = open_found(data_root, row.relative_path);
  // The whole installation is compared, not just its path, so a row and a receipt that differ in
  // revision or file list count as changed too.
  if (found && !(found->receipt.installation == row)) return changed();
  return found;
}

// Puts a trash folder back where its installation belongs; nothing may stand there.
Result<void> restore_from_trash(const fs::path& data_root, const Found& trash) {
  const auto target = managed_path::locate(data_root, trash.receipt.installation.relative_path, true);
  if (!target) return std::unexpected(target.error());
  struct stat entry {};
  // The link itself is looked at, not its target, so even a dangling link counts as something
  // standing there. Only ENOENT lets the move go on; another errno means the answer is unknown.
  if (::fstatat(target->dir.fd(), target->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) return changed();
  if (errno != ENOENT) return std::unexpected(filesystem_error());
  return move_folder(trash.place, *target);
}

// A trash folder left by an uninstall: back in place while the row still holds its installation,
// deleted otherwise.
Result<void> recover_trash(const LibraryStore& store, const fs::path& data_root, std::string_view job_id,
                           const std::optional<Installation>& row) {
  const std::string relative = detail::trash_folder(job_id);
  const auto exists = path_exists(data_root / relative);
  if (!exists) return std::unexpected(exists.error());
  // No trash folder is the usual case: no uninstall of this job was cut short.
  if (!*exists) return {};
  const auto trash = open_folder(data_root, relative, job_id);
  if (!trash) return std::unexpected(trash.error());
  // A full check with hashes comes before either outcome. It also ties the receipt's relative_path
  // to its game and job, and restore_from_trash takes its target from that path.
  if (auto verified =
          verify_installed_files(store, trash->folder, trash->receipt, download::JobControl::unstoppable(), false);
      !verified) {
    return verified;
  }
  // An uninstall stopped at "moved-to-trash" still has its row, equal to the receipt, so the
  // folder goes back. One stopped at "row-deleted" has no row, or by now a row for another
  // installation, so the uninstall is completed by deleting the folder.
  if (row && *row == trash->receipt.installation) return restore_from_trash(data_root, *trash);
  return delete_verified_installation_dir(store, data_root, relative, std::nullopt);
}

// The installation folder of a job still in the queue, by the job's status.
Result<void> recover_job_folder(const LibraryStore& store, const fs::path& data_root, const DownloadJob& job,
                                const std::optional<Installation>& row) {
  // Built from both ids, so a folder another job made for the same game is not touched here.
  const std::string relative = detail::installation_folder(job.game_id, job.id);
  const auto exists = path_exists(data_root / relative);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  const auto found = open_folder(data_root, relative, job.id);
  if (!found) return std::unexpected(found.error());
  switch (job.status) {
    // The folder is in place but the job never reached `ready`. If every file matches the receipt,
    // the install is completed from that receipt; if not, the error is returned and the folder
    // stays.
    case DownloadStatus::paused:
    case DownloadStatus::verifying:
    case DownloadStatus::installing:
    case DownloadStatus::error: {
      if (auto verified =
              verify_installed_files(store, found->folder, found->receipt, download::JobControl::unstoppable(), false);
          !verified) {
        return verified;
      }
      INSTALL_CRASH_POINT("sweep-verified");
      const auto finished = finish_install(store, data_root, found->receipt);
      if (!finished) return std::unexpected(finished.error());
      return {};
    }
    case DownloadStatus::ready:
      // A ready job's folder is kept only while the row points at it. If a later job of the same
      // game installed again, the row names that job's folder and this one is deleted.
      if (row && row->relative_path == relative) return {};
      return delete_verified_installation_dir(store, data_root, relative, std::nullopt);
    case DownloadStatus::canceled:
      return delete_verified_installation_dir(store, data_root, relative, std::nullopt);
    case DownloadStatus::queued:
    case DownloadStatus::downloading:
      return {};
  }
  return {};
}

Result<void> recover_job(const LibraryStore& store, const fs::path& data_root, const DownloadJob& job) {
  // Taken before the row is read, so the row and the folders are judged under the same lock.
  const auto lock = lock_game(data_root, job.game_id);
  if (!lock) return std::unexpected(lock.error());
  const auto row = read_installation(store, job.game_id);
  if (!row) return std::unexpected(row.error());
  // Trash goes first, so a folder it puts back is already in place when recover_job_folder looks
  // for it.
  if (auto trash = recover_trash(store, data_root, job.id, *row); !trash) return trash;
  if (auto folder = recover_job_folder(store, data_root, job, *row); !folder) return folder;
  // A crash between the commit and the removal of the downloads leaves them behind.
  if (job.status == DownloadStatus::ready) {
    const auto downloads = path_exists(data_root / detail::download_folder(job.id));
    if (!downloads) return std::unexpected(downloads.error());
    if (*downloads) return download::remove_partial_files(store, data_root, job.id);
  }
  return {};
}

// The names inside a folder; a missing folder has none.
Result<std::vector<std::string>> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  // A link standing in for the folder makes the open fail with an error other than ENOENT, so it
  // is reported and not taken for an empty folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return names;
    return std::unexpected(filesystem_error());
  }
  // All names are gathered before the caller acts on them, since recovery moves and deletes
  // entries of the very folders being listed.
  auto listed = for_each_entry(fd, [&names](std::string_view name) -> Result<void> {
    names.emplace_back(name);
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return names;
}

// The name must be spelt exactly as to_string writes it. The queue is searched by plain string, so
// another spelling of a queued job's id would pass for an orphan.
bool is_job_id(std::string_view name) {
  const auto uuid = os::Uuid::parse(name);
  return uuid && uuid->to_string() == name;
}

bool is_game_id(std::string_view name) { return os::Uuid::parse(name).has_value(); }

// A trash folder whose job has left the queue: the same rules as for a queued job's, under the lock of
// the game its receipt names.
Result<void> recover_orphan_trash(const LibraryStore& store, const fs::path& data_root, const std::string& job_id) {
  // This first reading only finds out which game to lock. recover_trash opens and checks the
  // folder again once the lock is held.
  const auto trash = open_folder(data_root, detail::trash_folder(job_id), job_id);
  if (!trash) return std::unexpected(trash.error());
  const std::string& game_id = trash->receipt.installation.game_id;
  const auto lock = lock_game(data_root, game_id);
  if (!lock) return std::unexpected(lock.error());
  const auto row = read_installation(store, game_id);
  if (!row) return std::unexpected(row.error());
  return recover_trash(store, data_root, job_id, *row);
}

// An installation folder whose job has left the queue: kept while the game's row names it, deleted
// after full verification otherwise.
Result<void> recover_orphan_folder(const LibraryStore& store, const fs::path& data_root, const std::string& game_id,
                                   const std::string& job_id) {
  const auto lock = lock_game(data_root, game_id);
  if (!lock) return std::unexpected(lock.error());
  const auto row = read_installation(store, game_id);
  if (!row) return std::unexpected(row.error());
  const std::string relative = detail::installation_folder(game_id, job_id);
  // Decided by the row alone: the committed folder is neither opened nor hashed here.
  if (*row && (*row)->relative_path == relative) return {};
  const auto found = open_folder(data_root, relative, job_id);
  if (!found) return std::unexpected(found.error());
  // open_folder compared only the job id. This catches a folder lying under one game whose receipt
  // names another, for which the lock held would be the wrong one.
  if (found->receipt.installation.relative_path != relative) return changed();
  return delete_verified_installation_dir(store, data_root, relative, std::nullopt);
}

class Sweep {
 public:
  Sweep(const LibraryStore& store, const fs::path& data_root) : store_(store), data_root_(data_root) {}

  // Files a failed step under its item and returns normally, so one damaged folder does not keep
  // the rest from being recovered. Exceptions are not caught and end the sweep.
  template <class Step>
  void run(const std::string& item, Step step) {
    const Result<void> result = step();
    if (result) return;
    std::fprintf(stderr, "recovery of %s: %s\n", item.c_str(), result.error().display().c_str());
    failures_.push_back({item, result.error()});
  }

  void orphans(const std::unordered_set<std::string>& queued) {
    const auto trash = folder_names(data_root_ / "trash");
    // A failed listing becomes a failure of its own, and value_or then leaves the loop with
    // nothing to do.
    run("trash", [&]() -> Result<void> { return trash ? Result<void>{} : std::unexpected(trash.error()); });
    for (const auto& job_id : trash.value_or(std::vector<std::string>{})) {
      if (!is_job_id(job_id) || queued.contains(job_id)) continue;
      run(detail::trash_folder(job_id), [&] { return recover_orphan_trash(store_, data_root_, job_id); });
    }
    // Listed after the trash was handled, so a folder just put back shows up here and is kept
    // because its row names it.
    const auto games = folder_names(data_root_ / "installations");
    run("installations", [&]() -> Result<void> { return games ? Result<void>{} : std::unexpected(games.error()); });
    for (const auto& game_id : games.value_or(std::vector<std::string>{})) {
      if (!is_game_id(game_id)) continue;
      const auto jobs = folder_names(data_root_ / "installations" / game_id);
      for (const auto& job_id : jobs.value_or(std::vector<std::string>{})) {
        if (!is_job_id(job_id) || queued.contains(job_id)) continue;
        run(detail::installation_folder(game_id, job_id),
            [&] { return recover_orphan_folder(store_, data_root_, game_id, job_id); });
      }
    }
  }

  // Moves the list out, so it can only be called on a sweep that is being given up.
  std::vector<RecoveryFailure> failures() && { return std::move(failures_); }

 private:
  // Both are references: the store and the path must outlive the sweep.
  const LibraryStore& store_;
  const fs::path& data_root_;
  std::vector<RecoveryFailure> failures_;
};

}  // namespace

Result<Installation> load_verified_installation(const LibraryStore& store, const fs::path& data_root,
                                                std::string_view game_id) {
  const auto row = read_installation(store, game_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(codes::GAME_NOT_INSTALLED, "Instale este jogo antes de jogar.");
  const auto found = open_committed(data_root, **row);
  if (!found) return std::unexpected(found.error());
  // The quick check compares the listing, the sizes and the total budget without reading file
  // contents, unlike the other checks here.
  if (auto verified =
          verify_installed_files(store, found->folder, found->receipt, download::JobControl::unstoppable(), true);
      !verified) {
    return std::unexpected(verified.error());
  }
  return **row;
}

// The order is move to trash, delete the row, delete the trash, so the row never goes while the
// folder still stands in its place. A game without a row counts as uninstalled already.
Result<void> uninstall_game(const LibraryStore& store, const fs::path& data_root, std::string_view game_id) {
  const auto lock = lock_game(data_root, game_id);
  if (!lock) return std::unexpected(lock.error());
  const auto row = read_installation(store, game_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const Installation& installation = **row;
  const auto found = open_committed(data_root, installation);
  if (!found) return std::unexpected(found.error());
  if (auto verified =
          verify_installed_files(store, found->folder, found->receipt, download::JobControl::unstoppable(), false);
      !verified) {
    return verified;
  }
  const std::string trash_relative = detail::trash_folder(found->receipt.job_id);
  const auto trash = managed_path::locate(data_root, trash_relative, true);
  if (!trash) return std::unexpected(trash.error());
  struct stat entry {};
  // Trash is filed by job id, so an entry here can be what an earlier uninstall of the same
  // installation left; it is not overwritten.
  if (::fstatat(trash->dir.fd(), trash->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) return changed();
  if (errno != ENOENT) return std::unexpected(filesystem_error());
  if (auto moved = move_folder(found->place, *trash); !moved) return moved;
  INSTALL_CRASH_POINT("moved-to-trash");
  // If the row cannot be deleted, the folder goes back, so that the row does not point at an empty
  // place.
  if (auto deleted = delete_installation_row(store, game_id, installation.relative_path); !deleted) {
    if (!move_folder(*trash, found->place)) return std::unexpected(filesystem_error());
    return deleted;
  }
  INSTALL_CRASH_POINT("row-deleted");
  // The row is gone from the store, but `installation` still refers to the copy read above.
  // Passing it makes the deletion refuse a trash folder with any other receipt.
  return delete_verified_installation_dir(store, data_root, trash_relative, installation);
}

Result<void> discard_uncommitted_install(const LibraryStore& store, const fs::path& data_root,
                                         std::string_view job_id) {
  // The manifest is the source of the game id, which both the lock and the folder's path need, so
  // a job without a loadable manifest fails before anything is touched.
  const auto manifest = download_store::load_job_manifest(store, job_id);
  if (!manifest) return std::unexpected(manifest.error());
  const auto lock = lock_game(data_root, manifest->game_id);
  if (!lock) return std::unexpected(lock.error());
  const std::string relative = detail::installation_folder(manifest->game_id, job_id);
  const auto row = read_installation(store, manifest->game_id);
  if (!row) return std::unexpected(row.error());
  // A folder the row names is committed, and removing it here would leave the row without its
  // files.
  if (*row && (*row)->relative_path == relative) return changed();
  const auto exists = path_exists(data_root / relative);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return delete_verified_installation_dir(store, data_root, relative, std::nullopt);
}

// Returns an error only when the data folder or the job list cannot be had. Other failures come
// back in the list, which is empty when every step succeeded.
Result<std::vector<RecoveryFailure>> recover_installations(const LibraryStore& store, const fs::path& data_root) {
  if (auto root = managed_path::ensure_dir(data_root); !root) return std::unexpected(root.error());
  Sweep sweep(store, data_root);
  // The start holds the data directory alone by now, so nothing under "staging" is in use.
  sweep.run("staging", [&] { return clear_folder(data_root, "staging"); });
  const auto jobs = download_store::list_jobs(store);
  // Without the list, every queued job's folder would look like an orphan and could be deleted, so
  // the sweep stops here.
  if (!jobs) return std::unexpected(jobs.error());
  std::unordered_set<std::string> queued;
  for (const auto& job : *jobs) {
    // Entered before its recovery runs, so a job whose recovery fails is still left alone by the
    // orphan pass.
    queued.insert(job.id);
    sweep.run(job.id, [&] { return recover_job(store, data_root, job); });
  }
  // Has to wait until the set holds every job, since a folder missing from it is treated as
  // abandoned.
  sweep.orphans(queued);
  return std::move(sweep).failures();
}

}  // namespace launcher::install
