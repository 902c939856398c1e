#pragma once
// What the store's source files share and nobody else needs.
#include <string_view>

#include "base/json.hpp"
#include "catalog/sqlite.hpp"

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

}  // namespace launcher::store
