#include "start/supervisor_role.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace launcher::desktop {

void run_session_supervisor_role(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--launcher-session-supervisor") return;
  // The session area's supervisor is not part of this build yet: the role ends as a failed session.
  std::fputs("Session supervisor: this build has no session supervisor\n", stderr);
  std::exit(1);
}

}  // namespace launcher::desktop
