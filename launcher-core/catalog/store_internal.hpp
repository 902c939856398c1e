#pragma once
// What the store's source files share and nobody else needs.
#include <string_view>

#include "base/json.hpp"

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

}  // namespace launcher::store
