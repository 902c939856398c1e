/*
 * Checks which calls from a window are let through and where they are sent. One authority, made by
 * main_window_grant, judges each call by its command, its window label and whether it comes from
 * the application's own pages. The answer is either a route, to a plugin or to the application, or
 * the exact text of the refusal.
 */
#include "app_context/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace app_context {
namespace {

struct CallCase {
  const char* command;
  const char* window;
  bool from_app_pages;
  // Holds the route of an allowed call or the refusal text of a denied one, so a single comparison
  // covers both outcomes.
  std::expected<CommandRoute, std::string> expected;
};

// Plugin commands must be granted one by one, whereas an application command passes by its origin
// and window. The denied rows change one thing at a time: an ungranted command, another window, a
// label that merely begins with main, or a page that is not the application's.
TEST(PermissionAuthority, MainWindowGrantDecidesEveryCall) {
  using std::unexpected;
  const auto authority = PermissionAuthority::main_window_grant();
  const CallCase cases[] = {
      {"plugin:dialog|open", "main", true, CommandRoute::plugin},
      {"plugin:event|listen", "main", true, CommandRoute::plugin},
      {"plugin:event|unlisten", "main", true, CommandRoute::plugin},
      {"plugin:window|is_fullscreen", "main", true, CommandRoute::plugin},
      {"plugin:window|set_fullscreen", "main", true, CommandRoute::plugin},
      {"plugin:window|set_theme", "main", true, CommandRoute::plugin},
      {"plugin:window|start_dragging", "main", true, CommandRoute::plugin},
      {"catalog_query", "main", true, CommandRoute::application},
      // The dispatcher, not the grant, answers for application commands it does not know.
      {"no_such_command", "main", true, CommandRoute::application},
      {"plugin:window|close", "main", true, unexpected("Command plugin:window|close not allowed by ACL")},
      {"plugin:event|emit", "main", true, unexpected("Command plugin:event|emit not allowed by ACL")},
      // In the dialog's default set, but not granted.
      {"plugin:dialog|message", "main", true, unexpected("Command plugin:dialog|message not allowed by ACL")},
      {"plugin:updater|check", "main", true, unexpected("Command plugin:updater|check not allowed by ACL")},
      {"plugin:window|set_fullscreen", "other", true,
       unexpected("Command plugin:window|set_fullscreen not allowed by ACL")},
      {"plugin:window|set_fullscreen", "mainx", true,
       unexpected("Command plugin:window|set_fullscreen not allowed by ACL")},
      {"plugin:window|set_fullscreen", "main", false,
       unexpected("Command plugin:window|set_fullscreen not allowed by ACL")},
      {"catalog_query", "main", false, unexpected("Command catalog_query not allowed by ACL")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority.authorize({c.command, c.window, c.from_app_pages}), c.expected)
        << c.command << " from " << c.window << (c.from_app_pages ? "" : " (remote)");
  }
}

TEST(PermissionAuthority, WindowLabelWithEmbeddedNulIsNotMain) {
  const auto authority = PermissionAuthority::main_window_grant();
  // The length is given because a string built from the literal alone would end at the NUL and
  // become plain main. With all 6 characters kept, a comparison that stops at the NUL would
  // wrongly match.
  const std::string label("main\0x", 6);
  EXPECT_EQ(authority.authorize({"plugin:window|set_theme", label, true}),
            std::unexpected("Command plugin:window|set_theme not allowed by ACL"));
}

// This is the text for an application command that was let through but that nobody handles; it
// differs from the refusal text above.
TEST(PermissionAuthority, NotFoundText) {
  EXPECT_EQ(command_not_found("catalog_quer"), "Command catalog_quer not found");
}

}  // namespace
}  // namespace app_context
