#pragma once
// The application's configuration and identity, compiled in and assembled once at start into the
// `Context` that the shell keeps, read-only, for the life of the process. No configuration file is read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/assets.hpp"
#include "app_context/permissions.hpp"
#include "updater/version.hpp"

namespace app_context {

struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

// How a macOS title bar is drawn; no effect elsewhere.
enum class TitleBarStyle { visible, transparent, overlay };

struct Position {
  double x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Sizes and positions in logical pixels; an absent value leaves the choice to the system.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // relative to the embedded assets
  std::string title;
  double width = 800, height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool drag_drop_enabled = true;
  bool center = false, fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, incognito = false;
  bool zoom_hotkeys_enabled = false, javascript_disabled = false;
  std::optional<Color> background_color;
  std::optional<std::string> user_agent;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  std::optional<Position> traffic_light_position;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;  // also names the per-user data directory
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  std::vector<std::string> capabilities;
  // Settings handed to plugins at registration, by plugin name; only the updater has any, and only
  // when the build has an update channel.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageIdentity {
  std::string name;
  updater::Version version;  // the running version, which update checks compare against
  std::string authors;
  std::string description;
  std::string package_name;
};

// A window icon as rows of red-green-blue-alpha pixels.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  AppConfig config;
  PackageIdentity package;
  std::vector<Icon> default_window_icon;  // the one icon at each of its sizes, smallest first; empty: none
  PermissionAuthority authority;
  EmbeddedAssets assets;
};

// The whole context of this build; the shell calls it once, before any window exists.
Context generated_context(EmbeddedAssets assets);

}  // namespace app_context
