#pragma once
// Whether outside text (a configuration file, a marker file) is UTF-8 before it is used as text.
#include <string_view>

namespace launcher {

// True when every byte belongs to a well-formed UTF-8 sequence (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

}  // namespace launcher
