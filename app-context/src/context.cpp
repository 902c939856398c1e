#include "app_context/context.hpp"

#include <array>
#include <utility>

#include "generated.hpp"
#include "plugin_settings.hpp"
#include "window_icon.hpp"

namespace app_context {

namespace {

// The development server's host, whose images the development policy also allows.
constexpr std::string_view loopback_source = "http://127.0.0.1:*";

std::string content_security_policy(bool development) {
  std::string img_src = "'self' data: https:";
  if (development) img_src += " " + std::string(loopback_source);
  const std::array<std::pair<std::string_view, std::string>, 9> directives{{
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", img_src},
      {"font-src", "'self'"},
      // The page reaches the shell through a script message handler, never by a request: no
      // network origin to connect to.
      {"connect-src", "ipc:"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"base-uri", "'self'"},
  }};
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += std::string(name) + " " + sources;
  }
  return policy;
}

WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Launcher";
  window.width = 1440;
  window.height = 900;
  window.min_width = 960;
  window.min_height = 640;
  window.background_color = Color{48, 48, 46, 255};
  window.title_bar_style = TitleBarStyle::overlay;
  window.hidden_title = true;
  window.traffic_light_position = Position{18, 22};
  return window;
}

}  // namespace

std::map<std::string, nlohmann::json> plugin_settings(std::string_view updater_endpoint,
                                                      std::string_view updater_pubkey) {
  if (updater_endpoint.empty()) return {};
  // Members in the order of their names, which is also the order the object writes them in.
  nlohmann::json updater = {
      {"allowDowngrades", false},
      {"endpoints", nlohmann::json::array({std::string(updater_endpoint)})},
      {"pubkey", std::string(updater_pubkey)},
      {"requireSignedVersion", true},
  };
  return {{"updater", std::move(updater)}};
}

Context generated_context(EmbeddedAssets assets) {
  // The build's version has three numbers, which always parse.
  const updater::Version version = updater::Version::parse(generated::version).value();

  AppConfig config;
  config.product_name = "Launcher";
  config.version = version.to_string();
  config.identifier = "br.com.korvane.launcher";
  config.windows = {main_window()};
  config.content_security_policy = content_security_policy(false);
  config.development_content_security_policy = content_security_policy(true);
  config.capabilities = {"default"};
  config.plugins = plugin_settings(generated::updater_endpoint, generated::updater_pubkey);

  PackageIdentity package{"Launcher", version, "", "", "launcher-desktop"};

  return Context{std::move(config), std::move(package), default_window_icon(generated::window_icon),
                 PermissionAuthority::main_window_grant(), std::move(assets)};
}

}  // namespace app_context
