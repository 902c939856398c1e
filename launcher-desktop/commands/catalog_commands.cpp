/*
 * Turns each catalog command into one store operation run on the blocking pool, whose result or
 * error is returned to the caller. Reads go straight to the pool; setting a favourite must first
 * be admitted by the state's operation gate.
 */
#include "commands/catalog_commands.hpp"

#include "catalog/store.hpp"
#include "commands/local_task.hpp"

namespace launcher::commands {

Result<CatalogPage> catalog_query(desktop::AppState& state, runtime::BlockingPool& pool, CatalogQuery query) {
  // The task captures its own store value and the moved query, so it holds no reference to state
  // or to the parameters.
  return run_local_task(pool,
                        [store = state.store, query = std::move(query)] { return store::query_catalog(store, query); });
}

Result<CatalogEntry> catalog_game(desktop::AppState& state, runtime::BlockingPool& pool, std::string id) {
  return run_local_task(pool, [store = state.store, id = std::move(id)] { return store::read_game_detail(store, id); });
}

Result<std::vector<ConsoleSummary>> catalog_consoles(desktop::AppState& state, runtime::BlockingPool& pool) {
  return run_local_task(pool, [store = state.store] { return store::list_consoles(store); });
}

Result<CatalogState> catalog_state(desktop::AppState& state, runtime::BlockingPool& pool) {
  return run_local_task(pool, [store = state.store] { return store::load_catalog_state(store); });
}

Result<void> favorite_set(desktop::AppState& state, runtime::BlockingPool& pool, std::string id, bool favorite) {
  // The named local keeps the operation open until the task's result is back; a refused operation
  // returns before anything reaches the pool.
  const auto operation = state.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  return run_local_task(
      pool, [store = state.store, id = std::move(id), favorite] { return store::set_favorite(store, id, favorite); });
}

}  // namespace launcher::commands
