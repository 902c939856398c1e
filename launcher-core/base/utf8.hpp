#pragma once
// Whether outside text (a configuration file, a marker file) is UTF-8 before it is used as text, and
// Unicode white space in such text.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace launcher {

// True when every byte belongs to a well-formed UTF-8 sequence (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

// The following take valid UTF-8 and judge characters by Unicode's White_Space property.

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Where the first white-space character begins and where it ends; none without one.
std::optional<std::pair<std::size_t, std::size_t>> find_white_space(std::string_view text);

}  // namespace launcher
