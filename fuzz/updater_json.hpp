#pragma once
// The updater's JSON inputs are parsed with their nesting capped, as the update check does, so a deep
// document is refused instead of walking the fuzzer's stack.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace launcher::fuzz {

inline nlohmann::json parse_capped(const std::uint8_t* data, std::size_t size) {
  bool too_deep = false;
  auto value = nlohmann::json::parse(
      data, data + size,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        too_deep = too_deep || depth > 128;
        return !too_deep;
      },
      false);
  return too_deep ? nlohmann::json(nlohmann::json::value_t::discarded) : value;
}

}  // namespace launcher::fuzz
