#pragma once
// Windows programs among the emulators: a program whose first two bytes are "MZ" is started through a
// PE runner, `<runner> <program> <args...>`. The runner is the setting LAUNCHER_PE_RUNNER (an
// environment variable, so child processes inherit it); unset, "wine" found on PATH.
#include <filesystem>

#include "base/error.hpp"
#include "os/process.hpp"

namespace launcher::os {

// True when the file starts with "MZ". A file that cannot be read is not one.
bool is_windows_program(const std::filesystem::path& program);

// The runner's path; "PE_RUNNER_MISSING", saying how to provide one, when the setting is empty or names
// no program file, or when it is unset and wine is not in one of PATH's folders (only absolute folders
// count: an empty or relative entry would depend on the working folder of whoever starts us).
Result<std::filesystem::path> find_pe_runner();

// The command itself when its program is not a Windows program; otherwise the same command through the
// runner, or the failure of `find_pe_runner`. When the runner is Wine ("wine" or "wine64"), its prefix
// is made ready first where it needs it (`prepare_wine_prefix`): "PE_RUNNER_FAILED" when that fails.
Result<ProcessCommand> through_pe_runner(ProcessCommand command);

}  // namespace launcher::os
