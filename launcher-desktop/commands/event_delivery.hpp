#pragma once
#include <string_view>

#include "base/error.hpp"

namespace launcher::commands {

// "EVENT_DELIVERY": a command's own emit failed although its work is done.
LauncherError event_delivery_error(std::string_view emit_error);

}  // namespace launcher::commands
