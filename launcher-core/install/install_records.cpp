/*
 * Keeps the two records of an installation, the game's row in SQLite and the "receipt.json" inside
 * its folder, along with the per-game lock files. A commit runs in one immediate transaction that
 * checks the job behind the receipt, writes the installation row and marks the job ready, so both
 * changes land or neither does. The receipt is written and flushed before that, while the folder
 * is still in staging, and can be read back later to commit a folder whose row is missing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/install_path.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "install/install.hpp"
#include "install/install_internal.hpp"
#include "os/managed_path.hpp"

namespace launcher::install {
namespace fs = std::filesystem;

namespace {

std::unexpected<LauncherError> changed() { return std::unexpected(installation_changed()); }
std::unexpected<LauncherError> database_failure() { return std::unexpected(LauncherError::from_sqlite_error()); }
std::unexpected<LauncherError> io_failure() { return std::unexpected(filesystem_error()); }

Result<std::string> text_column(const sqlite::Statement& row, int column) {
  const auto text = row.text(column);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// Columns are read by position, so the order has to match the SELECT in read_installation. Text
// that cannot be read, or JSON that does not parse, makes the whole row a database failure.
Result<Installation> read_installation_row(const sqlite::Statement& row) {
  Installation installation;
  auto game_id = text_column(row, 0);
  auto revision = text_column(row, 1);
  auto manifest = text_column(row, 2);
  auto relative_path = text_column(row, 3);
  auto files = text_column(row, 4);
  auto installed_at = text_column(row, 5);
  if (!game_id || !revision || !manifest || !relative_path || !files || !installed_at) return database_failure();
  auto parsed_manifest = json::read<InstallManifest>(*manifest);
  auto parsed_files = json::read<std::vector<InstalledFile>>(*files);
  if (!parsed_manifest || !parsed_files) return database_failure();
  return Installation{std::move(*game_id),       std::move(*revision),     std::move(*parsed_manifest),
                      std::move(*relative_path), std::move(*parsed_files), std::move(*installed_at)};
}

// The fresh path arrives as "installing". "error" and "paused" count too, since resume commits a
// folder already in place without looking at the job's status itself; a status not listed, "ready"
// among them, is refused.
bool status_allows_commit(std::string_view status) {
  return status == "error" || status == "paused" || status == "verifying" || status == "installing";
}

// The checks and writes of a commit, inside the caller's immediate transaction.
Result<void> write_commit(sqlite::Connection& connection, const Receipt& receipt) {
  const Installation& installation = receipt.installation;
  auto job = connection.prepare("SELECT status,manifest_json FROM download_jobs WHERE id=?1");
  if (!job) return std::unexpected(job.error());
  const auto found = job->bind(1, receipt.job_id).step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return database_failure();
  const auto status = text_column(*job, 0);
  const auto stored_manifest = text_column(*job, 1);
  if (!status || !stored_manifest) return database_failure();
  if (!status_allows_commit(*status)) return changed();
  const auto manifest = json::read<InstallManifest>(*stored_manifest);
  if (!manifest) return std::unexpected(manifest.error());
  // On a resume the receipt was read from disk, so its manifest must equal the one stored with the
  // job before anything is written.
  if (!(*manifest == installation.manifest)) return changed();

  const auto manifest_json = json::write(installation.manifest);
  const auto files_json = json::write(installation.files);
  if (!manifest_json) return std::unexpected(manifest_json.error());
  if (!files_json) return std::unexpected(files_json.error());
  // A game has at most one row: committing a second job for it overwrites the path and files of
  // the first, so a caller that needs the old path must read it beforehand.
  auto upsert = connection.prepare(
      "INSERT INTO installations(game_id,revision,manifest_json,relative_path,files_json,installed_at) "
      "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(game_id) DO UPDATE SET revision=excluded.revision,"
      "manifest_json=excluded.manifest_json,relative_path=excluded.relative_path,"
      "files_json=excluded.files_json,installed_at=excluded.installed_at");
  if (!upsert) return std::unexpected(upsert.error());
  auto written = upsert->bind(1, installation.game_id)
                     .bind(2, installation.revision)
                     .bind(3, *manifest_json)
                     .bind(4, installation.relative_path)
                     .bind(5, *files_json)
                     .bind(6, installation.installed_at)
                     .run();
  if (!written) return written;
  // Straight to "ready", past the state table: a job in "error" or "paused" is ready once its files are.
  auto ready = connection.prepare("UPDATE download_jobs SET status='ready',error_json=NULL,updated_at=?2 WHERE id=?1");
  if (!ready) return std::unexpected(ready.error());
  return ready->bind(1, receipt.job_id).bind(2, os::now_rfc3339()).run();
}

}  // namespace

LauncherError installation_changed() {
  return {codes::INSTALLATION_CHANGED,
          "Os arquivos da instalação foram alterados ou estão incompletos. Revise a pasta antes de tentar novamente."};
}

Result<std::optional<Installation>> read_installation(const LibraryStore& store, std::string_view game_id) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT game_id,revision,manifest_json,relative_path,files_json,installed_at FROM installations WHERE "
      "game_id=?1");
  if (!statement) return std::unexpected(statement.error());
  const auto found = statement->bind(1, game_id).step();
  if (!found) return std::unexpected(found.error());
  // No row is a success holding nullopt, so callers check twice: first for an error, then for an
  // installation.
  if (!*found) return std::nullopt;
  auto installation = read_installation_row(*statement);
  if (!installation) return std::unexpected(installation.error());
  return std::move(*installation);
}

Result<void> commit_installation(const LibraryStore& store, const Receipt& receipt) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the job's status or manifest between the checks and the writes.
  auto transaction = sqlite::Transaction::begin_immediate(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto written = write_commit(*connection, receipt); !written) return written;  // rolled back on leaving
  return transaction->commit();
}

Result<void> delete_installation_row(const LibraryStore& store, std::string_view game_id,
                                     std::string_view relative_path) {
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = sqlite::Transaction::begin_immediate(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto statement = connection->prepare("DELETE FROM installations WHERE game_id=?1 AND relative_path=?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto deleted = statement->bind(1, game_id).bind(2, relative_path).run(); !deleted) return deleted;
  // game_id is unique, so the count is 0 or 1. Zero means the row is gone or names another folder;
  // returning without the commit leaves the table as it was.
  if (connection->changes() != 1) return changed();
  return transaction->commit();
}

Result<Receipt> read_receipt(const managed_path::OpenFile& folder) {
  auto file = managed_path::open_regular_file_at(folder.fd(), "receipt.json", false);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    // Asks for at most one byte beyond the limit. With exactly max_receipt_bytes read so far,
    // wanted is 1: end of file accepts the receipt, and one more byte refuses it. The loop never
    // goes on with more than the limit, so the subtraction cannot wrap and wanted is never 0,
    // which would look like end of file.
    const std::size_t wanted = std::min(sizeof buffer, max_receipt_bytes + 1 - bytes.size());
    const ssize_t got = ::read(file->fd(), buffer, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return io_failure();
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > max_receipt_bytes) return changed();
  }
  return json::read<Receipt>(bytes);
}

Result<void> write_receipt(const managed_path::OpenFile& folder, const Receipt& receipt) {
  auto file = managed_path::create_new_file_at(folder.fd(), "receipt.json");
  if (!file) return std::unexpected(file.error());
  const auto bytes = json::write(receipt);
  if (!bytes) return std::unexpected(bytes.error());
  std::size_t written = 0;
  while (written < bytes->size()) {
    const ssize_t put = ::write(file->fd(), bytes->data() + written, bytes->size() - written);
    if (put < 0 && errno == EINTR) continue;
    // A write may take only part: after 100 of 300 bytes the next one starts at 100 and asks for
    // 200. A result of zero counts as failure, so the loop cannot spin.
    if (put <= 0) return io_failure();
    written += static_cast<std::size_t>(put);
  }
  // Forces the receipt's bytes to disk before assemble verifies the folder and install_fresh moves
  // it to its final name.
  if (::fsync(file->fd()) != 0) return io_failure();
  return {};
}

Result<bool> path_exists(const fs::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) return true;
  // A missing entry, or a parent that is not a folder, means false. Other errors are returned,
  // since taking an unreadable path for a missing one would send install_job down the fresh path.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return io_failure();
}

namespace {

// The lock file "locks/<game><suffix>" of a game, made when missing, locked without waiting; `busy` when
// another holder has it.
Result<GameLock> lock_game_file(const fs::path& data_root, std::string_view game_id, std::string_view suffix,
                                std::string_view busy) {
  // The id becomes part of a file name here, and install_job uses it in folder paths only after
  // this check has passed.
  if (!os::Uuid::parse(game_id)) return changed();
  if (auto locks = managed_path::create_dir_all(data_root, "locks"); !locks) return std::unexpected(locks.error());
  const std::string relative = "locks/" + std::string(game_id) + std::string(suffix);
  auto file = managed_path::create_new_file(data_root, relative);
  if (!file) {
    // Creation can fail because the file is already there or for another reason. Looking for the
    // path tells them apart: if it stands, it is opened; if not, the creation error is returned.
    const auto exists = path_exists(data_root / relative);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(file.error());
    file = managed_path::open_regular_file(data_root, relative, false);
    if (!file) return std::unexpected(file.error());
  }
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) return fail(codes::INSTALLATION_BUSY, std::string(busy));
  return GameLock(std::move(*lock));
}

}  // namespace

Result<GameLock> lock_game(const fs::path& data_root, std::string_view game_id) {
  return lock_game_file(data_root, game_id, ".lock", "Outra operação está usando este jogo. Aguarde sua conclusão.");
}

// Uses a separate file from lock_game: for game G, "locks/G.session.lock" beside "locks/G.lock",
// so holding one does not block the other.
Result<GameLock> mark_game_session(const fs::path& data_root, std::string_view game_id) {
  return lock_game_file(data_root, game_id, ".session.lock",
                        "Este jogo ainda está aberto no emulador de uma sessão anterior. Feche o emulador antes de "
                        "jogar de novo.");
}

}  // namespace launcher::install
