#include "app/plugin_registry.hpp"

namespace launcher::desktop {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

// "plugin:<plugin>|<command>"; none for any other shape.
std::optional<PluginCommand> split_plugin_command(std::string_view full_name) {
  if (!full_name.starts_with(plugin_prefix)) return std::nullopt;
  full_name.remove_prefix(plugin_prefix.size());
  const auto bar = full_name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{full_name.substr(0, bar), full_name.substr(bar + 1)};
}

}  // namespace

bool PluginRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

bool PluginRegistry::add(Plugin plugin) {
  std::lock_guard lock(mutex_);
  auto name = plugin.name;
  return plugins_.emplace(std::move(name), std::make_shared<const Plugin>(std::move(plugin))).second;
}

std::shared_ptr<const Plugin> PluginRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

PluginReply PluginRegistry::invoke(const app_context::CommandCall& call, const nlohmann::json& arguments) const {
  const auto route = authority_.authorize(call);
  if (!route) return std::unexpected(route.error());
  const auto not_found = std::unexpected(app_context::command_not_found(call.command));
  const auto target = split_plugin_command(call.command);
  if (*route != app_context::CommandRoute::plugin || !target) return not_found;
  // The handler runs without the registry's lock: a command may take as long as it needs.
  const auto plugin = find(target->plugin);
  if (!plugin || !plugin->commands) return not_found;
  auto reply = plugin->commands(PluginCall{target->command, arguments, call.window});
  if (!reply) return not_found;
  return *std::move(reply);
}

}  // namespace launcher::desktop
