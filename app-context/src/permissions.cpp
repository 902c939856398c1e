/*
 * Decides whether a command called from a page may run, from a table of plugin commands and the
 * window patterns granted for each. `authorize` checks the origin first, then lets application
 * commands through, and only then consults the table. The table is fixed at construction.
 */
#include "app_context/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

namespace app_context {

namespace {

bool matches(const std::string& pattern, std::string_view label) {
  // `fnmatch` takes C strings and would stop at an embedded null, so a label such as "main"
  // followed by a null and more text would otherwise match the pattern "main".
  if (label.find('\0') != std::string_view::npos) return false;
  return fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace

PermissionAuthority::PermissionAuthority(std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed)
    : allowed_(std::move(allowed)) {}

PermissionAuthority PermissionAuthority::main_window_grant() {
  const CommandGrant main{{"main"}};
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  for (const char* command :
       {"plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_fullscreen",
        "plugin:window|set_fullscreen", "plugin:window|set_theme", "plugin:window|start_dragging"}) {
    allowed.emplace(command, std::vector{main});
  }
  return PermissionAuthority(std::move(allowed));
}

std::expected<CommandRoute, std::string> PermissionAuthority::authorize(const CommandCall& call) const {
  if (!call.from_app_pages) return std::unexpected(command_not_allowed(call.command));
  if (!call.command.starts_with("plugin:")) return CommandRoute::application;

  // A command absent from the table and one granted only to other windows both end in the same
  // refusal text.
  auto it = allowed_.find(call.command);
  bool granted = it != allowed_.end() && std::ranges::any_of(it->second, [&](const CommandGrant& grant) {
                   return std::ranges::any_of(grant.window_patterns,
                                              [&](const std::string& p) { return matches(p, call.window); });
                 });
  if (!granted) return std::unexpected(command_not_allowed(call.command));
  return CommandRoute::plugin;
}

std::string command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace app_context
