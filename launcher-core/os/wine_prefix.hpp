#pragma once
// Wine's prefix (WINEPREFIX, else ~/.wine), made ready before a Windows program starts through Wine, but
// only when its server is not running yet. Wine makes a prefix on first use (and brings it up to date
// after an upgrade), which takes seconds, so a program's own time limits must not pay for it; and when
// Wine's server is not running, starting it alone keeps Wine's services from inheriting the program's
// output. A prefix whose server runs is ready, and is left alone: each set-up there would start one more
// set of Wine's services, which live as long as the server, and the user's other Windows programs may
// keep it running for days.
#include <chrono>
#include <filesystem>

#include "base/error.hpp"
#include "os/process.hpp"

namespace launcher::os {

// True when Wine's server of the prefix that `command` would use is running (the command's WINEPREFIX,
// HOME and TMPDIR over ours). Reading this starts nothing and takes no lock.
bool wine_server_running(const ProcessCommand& command);

// Unless the prefix's server runs, `<wine> wineboot --init` with the command's environment, ended with
// every process of its own process group when it takes longer than `limit`: "PE_RUNNER_FAILED" when it
// fails or takes too long.
Result<void> prepare_wine_prefix(const std::filesystem::path& wine, const ProcessCommand& command,
                                 std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace launcher::os
