#pragma once
// Windows programs among the emulators: a program whose first two bytes are "MZ" is started through a
// PE runner, `<runner> <program> <args...>`. The runner is the setting LAUNCHER_PE_RUNNER (an
// environment variable, so child processes inherit it); unset, "wine" found on PATH.
#include <expected>
#include <string>

#include "os/process.hpp"

namespace launcher::os {

// The command itself when its program is not a Windows program. The text says what is missing when the
// setting is empty or no runner can be found.
std::expected<ProcessCommand, std::string> through_pe_runner(ProcessCommand command);

}  // namespace launcher::os
