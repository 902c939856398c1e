#pragma once
// The shell's plugins by name, and the route of the page's "plugin:<name>|<command>" calls to them
// behind the window's permission grant.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_context/permissions.hpp"

namespace launcher::desktop {

class App;

// One call of a plugin command, by the plugin's own name for it ("check" of "plugin:updater|check").
struct PluginCall {
  std::string_view command;
  const nlohmann::json& arguments;
  std::string_view window;  // label of the calling window
};

// The answer to the page, or the plain text the call is rejected with.
using PluginReply = std::expected<nlohmann::json, std::string>;

struct Plugin {
  std::string name;
  // Runs once at registration with the plugin's entry of the configuration's plugin settings (null
  // when it has none); an error text makes the registration fail.
  std::function<std::expected<void, std::string>(App& app, const nlohmann::json& settings)> setup;
  // None when the plugin has no command of that name; an empty handler has no commands at all.
  std::function<std::optional<PluginReply>(const PluginCall& call)> commands;
};

class PluginRegistry {
 public:
  // `authority` must outlive the registry.
  explicit PluginRegistry(const app_context::PermissionAuthority& authority) : authority_(authority) {}

  bool contains(std::string_view name) const;
  // False, keeping the first, when a plugin of that name is already registered.
  bool add(Plugin plugin);

  // A call the grant refuses is rejected with "Command <name> not allowed by ACL" before anything runs;
  // a plugin or command that does not exist with "Command <name> not found".
  PluginReply invoke(const app_context::CommandCall& call, const nlohmann::json& arguments) const;

 private:
  std::shared_ptr<const Plugin> find(std::string_view name) const;

  const app_context::PermissionAuthority& authority_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Plugin>, std::less<>> plugins_;
};

}  // namespace launcher::desktop
