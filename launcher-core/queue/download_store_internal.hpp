#pragma once
// What the two halves of the download queue store share.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/store.hpp"
#include "queue/download_store.hpp"

namespace launcher::download_store {

inline std::unexpected<LauncherError> job_not_found() {
  return fail(codes::DOWNLOAD_NOT_FOUND, "Este download não foi encontrado na fila.");
}

inline std::unexpected<LauncherError> database_failure() { return std::unexpected(LauncherError::from_sqlite_error()); }

inline Result<std::string> read_text(const sqlite::Statement& row, int column) {
  const auto text = row.text(column);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// Every remaining row of the statement, each made into an item by `read_row`.
template <class Item, class ReadRow>
Result<std::vector<Item>> collect_rows(sqlite::Statement& statement, ReadRow read_row) {
  std::vector<Item> items;
  for (;;) {
    const auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return items;
    auto item = read_row(statement);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

// A connection that holds the write lock from the start, so checks and writes see one state. Left
// without a commit, the transaction rolls back.
struct WriteScope {
  sqlite::Connection connection;
  std::optional<sqlite::Transaction> transaction;
};

inline Result<std::unique_ptr<WriteScope>> begin_write(const LibraryStore& store,
                                                       store::Durability durability = store::Durability::full) {
  auto connection = store::open_store_connection(store, durability);
  if (!connection) return std::unexpected(connection.error());
  // On the heap: the transaction keeps the connection's address.
  auto scope = std::make_unique<WriteScope>(WriteScope{std::move(*connection), std::nullopt});
  auto transaction = sqlite::Transaction::begin_immediate(scope->connection);
  if (!transaction) return std::unexpected(transaction.error());
  scope->transaction.emplace(std::move(*transaction));
  return scope;
}

struct ActiveJob {
  std::string id;
  InstallManifest manifest;
};

struct ByteTotals {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // an unknown size counts as 0
};

Result<DownloadJob> query_job(sqlite::Connection& connection, std::string_view job_id);

// The stored manifest as it is; every failure, a missing job included, is "DATABASE_ERROR".
Result<InstallManifest> query_job_manifest(sqlite::Connection& connection, std::string_view job_id);

Result<std::optional<ActiveJob>> find_active_job(sqlite::Connection& connection, std::string_view game_id);

Result<ByteTotals> job_byte_totals(sqlite::Connection& connection, std::string_view job_id);

// Whether the state table lets a job move from one status to the other.
bool transition_allowed(DownloadStatus current, DownloadStatus target);

}  // namespace launcher::download_store
