#pragma once
// The one rule set for every relative path placed under a managed directory: it keeps the path inside
// its root and makes it a name Windows stores exactly as written (no device names, no characters Windows
// refuses, no trailing dots or spaces it would strip, Normalization Form C).
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace launcher::install {

// Nothing when `path` ("/"-separated UTF-8) is acceptable, otherwise "INVALID_INSTALLATION_PATH".
Result<void> validate_relative_path(std::string_view path);

// The extension of a "/"-separated path's last component, ASCII lower-cased: the text after its last
// "."; empty when there is none, when the only "." starts the name, or when it is not UTF-8.
std::string file_extension(std::string_view path);

}  // namespace launcher::install
