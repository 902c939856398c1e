/*
 * Hands one event to the shell's port and returns normally even when delivery fails, so forwarding
 * loops continue.
 */
#include "state/event_forwarding.hpp"

namespace launcher::desktop {

void emit_or_report(ShellPort& port, std::string_view event, std::string_view payload_json) {
  if (auto emitted = port.emit(event, payload_json); !emitted) {
    std::fprintf(stderr, "Event delivery failed: %s\n", emitted.error().c_str());
  }
}

}  // namespace launcher::desktop
