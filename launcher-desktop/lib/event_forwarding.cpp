/*
 * Handles events that fail to reach the page: `emit_or_report` writes the reason to stderr and
 * lets its caller go on, while `event_delivery_error` turns it into a command's error.
 */
#include "lib/event_forwarding.hpp"

namespace launcher::desktop {

void emit_or_report(ShellPort& port, std::string_view event, std::string_view payload_json) {
  if (auto emitted = port.emit(event, payload_json); !emitted) {
    std::fprintf(stderr, "Event delivery failed: %s\n", emitted.error().c_str());
  }
}

}  // namespace launcher::desktop

namespace launcher::commands {

LauncherError event_delivery_error(std::string_view emit_error) {
  return {codes::EVENT_DELIVERY,
          "A operação foi concluída, mas a tela não recebeu a atualização: " + std::string(emit_error)};
}

}  // namespace launcher::commands
