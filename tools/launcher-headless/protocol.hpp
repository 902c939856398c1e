#pragma once
// Reading the runner's input lines: one JSON object each.
#include <optional>
#include <string>
#include <string_view>

namespace launcher::headless {

// The longest input line read; a longer one is refused and skipped.
inline constexpr std::size_t max_line_bytes = 1'048'576;

// The text of the top-level member `key` of a JSON object that has already been checked to be valid
// JSON; none when absent.
std::optional<std::string_view> raw_member(std::string_view object, std::string_view key);

}  // namespace launcher::headless
