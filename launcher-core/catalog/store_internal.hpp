#pragma once
// What the store's source files share and nobody else needs.
#include <string_view>

#include "base/json.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/store.hpp"

namespace launcher::store {

// The JSON text of an enumeration value ("nintendo", "installed"), which is also how the library
// stores and compares it.
template <class E>
std::string_view text_of(E value) {
  for (const auto& entry : json::Codec<E>::description().values) {
    if (entry.value == value) return entry.text;
  }
  return {};
}

// The indexes of the catalog queries, inside the caller's transaction: dropped before the games are
// rewritten, created (when absent) after, and whenever a library is opened.
Result<void> drop_catalog_indexes_for_apply(sqlite::Connection& connection);
Result<void> create_catalog_indexes(sqlite::Connection& connection);

inline constexpr std::uint32_t current_schema_version = 6;

Result<std::uint32_t> read_user_version(sqlite::Connection& connection);

Result<void> validate_catalog_snapshot(const CatalogSnapshot& snapshot);

Result<CatalogState> read_catalog_meta(sqlite::Connection& connection);

// The current row's columns: metadata_json, active, favourite flag, installed, last game-session start.
Result<CatalogEntry> read_catalog_game_row(const sqlite::Statement& row);

Result<void> validate_catalog_query(const CatalogQuery& query);

// The LIKE pattern (escape character "!") that finds the normalized text anywhere in a search key.
std::string search_like_pattern(std::string_view text);

}  // namespace launcher::store
