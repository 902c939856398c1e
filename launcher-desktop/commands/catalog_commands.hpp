#pragma once
// The catalog and favourite commands: each one store operation on the blocking pool. Only
// "favorite_set" writes, and only it passes the operation gate.
#include <string>
#include <vector>

#include "base/records/catalog.hpp"
#include "state/app_state.hpp"

namespace launcher::commands {

Result<CatalogPage> catalog_query(desktop::AppState& state, runtime::BlockingPool& pool, CatalogQuery query);
Result<CatalogEntry> catalog_game(desktop::AppState& state, runtime::BlockingPool& pool, std::string id);
Result<std::vector<ConsoleSummary>> catalog_consoles(desktop::AppState& state, runtime::BlockingPool& pool);
Result<CatalogState> catalog_state(desktop::AppState& state, runtime::BlockingPool& pool);
// Holds the gate across the write.
Result<void> favorite_set(desktop::AppState& state, runtime::BlockingPool& pool, std::string id, bool favorite);

}  // namespace launcher::commands
