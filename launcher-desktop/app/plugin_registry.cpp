/*
 * Stores plugins by name and carries a page's call to the right handler. A call is authorized
 * first, then its name is split and the plugin looked up, and last the handler runs on the
 * caller's thread or a detached one. The lock covers only the map; shared pointers keep a plugin
 * alive while its command runs.
 */
#include "app/plugin_registry.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/detached_thread.hpp"

namespace launcher::desktop {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

// Both views point into the full command name and are valid only as long as it is.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

// "plugin:<plugin>|<command>"; none for any other shape.
std::optional<PluginCommand> split_plugin_command(std::string_view full_name) {
  if (!full_name.starts_with(plugin_prefix)) return std::nullopt;
  full_name.remove_prefix(plugin_prefix.size());
  // The first bar splits: "plugin:updater|check" gives "updater" and "check", while "plugin:a|b|c"
  // gives "a" and "b|c".
  const auto bar = full_name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{full_name.substr(0, bar), full_name.substr(bar + 1)};
}

}  // namespace

bool PluginRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

bool PluginRegistry::add(Plugin plugin) {
  std::lock_guard lock(mutex_);
  // The name is copied before the plugin is moved, because the order in which emplace's arguments
  // are evaluated is unspecified.
  auto name = plugin.name;
  return plugins_.emplace(std::move(name), std::make_shared<const Plugin>(std::move(plugin))).second;
}

std::shared_ptr<const Plugin> PluginRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

std::optional<ChannelSend> open_channel(const PluginCall& call, const nlohmann::json& argument) {
  // Exactly one member is accepted: {"channel": 7} opens handler 7, but {"channel": 7, "x": 1} and
  // {"channel": 7.0} open nothing.
  if (!call.to_page || !argument.is_object() || argument.size() != 1) return std::nullopt;
  const auto id = argument.find("channel");
  if (id == argument.end() || !id->is_number_integer()) return std::nullopt;
  // The sender owns a copy of the page callback, so it can outlive the call it came from.
  return [to_page = call.to_page, handler = id->get<long long>()](std::string message_json) {
    return to_page(handler, std::move(message_json));
  };
}

void PluginRegistry::invoke(const app_context::CommandCall& call, nlohmann::json arguments, PageCallback to_page,
                            PluginAnswer answer) const {
  const auto route = authority_.authorize(call);
  if (!route) return answer(std::unexpected(route.error()));
  const auto target = split_plugin_command(call.command);
  // A plugin is found only if the name was split, which makes reading target->command below valid.
  const auto plugin = *route == app_context::CommandRoute::plugin && target ? find(target->plugin) : nullptr;
  if (!plugin || !plugin->commands) return answer(std::unexpected(app_context::command_not_found(call.command)));

  // The handler runs without the registry's lock: a command may take as long as it needs.
  auto run = [plugin, full_name = std::string(call.command), command = std::string(target->command),
              window = std::string(call.window), arguments = std::move(arguments), to_page = std::move(to_page),
              answer] {
    // The call refers to the closure's own copies, which last until the handler returns, also on
    // another thread.
    auto reply = plugin->commands(PluginCall{command, arguments, window, to_page});
    if (!reply) return answer(std::unexpected(app_context::command_not_found(full_name)));
    answer(*std::move(reply));
  };
  if (plugin->threads == PluginThreads::caller) return run();
  // The closure took a copy of answer, so this one can still reject the call when no thread
  // starts.
  if (!runtime::start_detached(std::move(run))) answer(std::unexpected(runtime::local_task_failed().message));
}

}  // namespace launcher::desktop
