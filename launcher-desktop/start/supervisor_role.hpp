#pragma once
// The one place where the process becomes the session supervisor.

namespace launcher::desktop {

// Returns when the first argument after the program is not exactly "--launcher-session-supervisor";
// otherwise runs the supervisor role, which ends the process with that role's status.
void run_session_supervisor_role(int argc, char** argv);

}  // namespace launcher::desktop
