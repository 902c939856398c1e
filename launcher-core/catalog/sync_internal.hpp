#pragma once
// What the module's own files and tests share; not part of its interface.
#include "catalog/sync.hpp"

namespace launcher::sync {

// The largest catalog answer read: 32 MiB, announced or received.
inline constexpr std::size_t catalog_limit = 33'554'432;

// Reads, checks and applies the body of a catalog answer in one transaction, unless it holds the
// revision of `stored`. Blocks: runs on the blocking pool.
Result<SyncResult> apply_snapshot_task(std::string_view body, const LibraryStore& store, const CatalogState& stored);

// "SYNC_TIMEOUT" or "SYNC_CONNECTION"; the failure itself is dropped.
LauncherError map_sync_error(const http::Failure& failure);

}  // namespace launcher::sync
