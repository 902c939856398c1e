/*
 * Builds the error for a command that succeeded although its event failed, with the emit's reason
 * appended.
 */
#include "commands/event_delivery.hpp"

#include <string>

namespace launcher::commands {

LauncherError event_delivery_error(std::string_view emit_error) {
  return {codes::EVENT_DELIVERY,
          "A operação foi concluída, mas a tela não recebeu a atualização: " + std::string(emit_error)};
}

}  // namespace launcher::commands
