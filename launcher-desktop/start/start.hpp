#pragma once
// The process's start: the choice between the session supervisor and the desktop application, and the
// desktop application's start-up up to its event loop.
#include <string>
#include <vector>

#include "shell/gtk_shell.hpp"
#include "state/app_state.hpp"

namespace launcher::desktop {

// What a test build changes of the start; the program passes the defaults.
struct RunOptions {
  SetupInputs setup;
  ProbeHooks probe;
};

// The supervisor role when the first argument is exactly "--launcher-session-supervisor", else `run`.
[[noreturn]] void main(int argc, char** argv);

// Single-instance guard, shell, context, application, setup and the event loop; never returns. The
// process ends in the event loop (exit requests) or in one of the start-up failures.
[[noreturn]] void run(int argc, char** argv, const RunOptions& options = {});

// The single-instance guard's callback, run in the first instance when the program is started again;
// the second start's arguments and working directory are not used.
void focus_main_window(const Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace launcher::desktop
