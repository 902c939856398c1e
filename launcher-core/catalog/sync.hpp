#pragma once
// The catalog sync: brings the stored catalog up to date with the catalog API server. An unchanged
// catalog costs a 304 answer; whatever fails, the stored catalog stays as it was.
#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/error.hpp"
#include "base/records/catalog.hpp"
#include "catalog/access.hpp"
#include "catalog/operation_gate.hpp"
#include "catalog/store.hpp"
#include "os/http_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/stop_signal.hpp"

namespace launcher::sync {

// This build's platform, as the catalog API names it.
inline constexpr std::string_view platform = "windows-x86_64";

// What a sync uses of the application state. `sync_lock` lets one sync run at a time.
struct SyncContext {
  OperationGate gate;
  std::mutex& sync_lock;
  access::CatalogAccess& catalog_access;
  LibraryStore store;
  runtime::BlockingPool& pool;
};

// The "catalog_sync" command: `changed` is false when the server answered 304 or sent the stored
// revision again.
Result<SyncResult> sync_catalog(const SyncContext& app, const runtime::StopSignal& stop = {});

}  // namespace launcher::sync
