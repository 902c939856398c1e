#pragma once
// Which commands the page may call. Plugin commands ("plugin:" + plugin + "|" + command) run only when
// the grant names them for the calling window; the application's own commands need no grant. Every call
// must come from the application's own pages.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// One permission of a granted command: the windows (wildcard patterns on the window label) that may
// call it from the application's own pages.
struct CommandGrant {
  std::vector<std::string> window_patterns;
};

struct CommandCall {
  std::string_view command;  // full name, "plugin:window|set_fullscreen" or "catalog_query"
  std::string_view window;   // label of the calling window
  bool from_app_pages = false;
};

enum class CommandRoute { plugin, application };

class PermissionAuthority {
 public:
  explicit PermissionAuthority(std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed);

  // The grant of the window "main": the seven plugin commands the page uses.
  static PermissionAuthority main_window_grant();

  // Where the call goes, or the text the page receives when it is refused.
  std::expected<CommandRoute, std::string> authorize(const CommandCall& call) const;

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
};

// The page's texts for a refused call and for an application command the dispatcher does not know.
std::string command_not_allowed(std::string_view command);
std::string command_not_found(std::string_view command);

}  // namespace app_context
