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

// Hands `value_json` to the calling page's callback `handler` (an id the page registered with the
// bridge); false when that page is gone. Messages reach the page in the order they were handed over.
using PageCallback = std::function<bool(long long handler, std::string value_json)>;

// One call of a plugin command, by the plugin's own name for it ("check" of "plugin:updater|check").
struct PluginCall {
  std::string_view command;
  const nlohmann::json& arguments;
  std::string_view window;  // label of the calling window, which is also its web view's
  PageCallback to_page;     // empty when the caller has no page
};

// Sends one JSON text on a page's channel; false when the page or its channel is gone.
using ChannelSend = std::function<bool(std::string message_json)>;

// The channel a page passes as a command argument: {"channel": id}, the id of a callback the page
// registered with the bridge, which then receives each message. None for any other value, or when the
// call has no page.
std::optional<ChannelSend> open_channel(const PluginCall& call, const nlohmann::json& argument);

// The answer to the page, written with its members in the order the plugin put them, or the plain
// text the call is rejected with.
using PluginReply = std::expected<nlohmann::ordered_json, std::string>;
// Receives a call's reply once, on any thread.
using PluginAnswer = std::function<void(PluginReply)>;

// Where a plugin's commands run: on the caller's thread (the shell's main thread, which the shell's
// own plugins need for the window), or each call as a task of its own, for commands that wait on the
// network and must not hold up the event loop.
enum class PluginThreads { caller, task_per_call };

struct Plugin {
  std::string name;
  // Runs once at registration with the plugin's entry of the configuration's plugin settings (null
  // when it has none); an error text makes the registration fail.
  std::function<std::expected<void, std::string>(App& app, const nlohmann::json& settings)> setup;
  // None when the plugin has no command of that name; an empty handler has no commands at all.
  std::function<std::optional<PluginReply>(const PluginCall& call)> commands;
  PluginThreads threads = PluginThreads::caller;
};

class PluginRegistry {
 public:
  // `authority` must outlive the registry.
  explicit PluginRegistry(const app_context::PermissionAuthority& authority) : authority_(authority) {}

  bool contains(std::string_view name) const;
  // False, keeping the first, when a plugin of that name is already registered.
  bool add(Plugin plugin);

  // Answers the call once through `answer`. A call the grant refuses is rejected with "Command <name>
  // not allowed by ACL" before anything runs; a plugin or command that does not exist with "Command
  // <name> not found".
  void invoke(const app_context::CommandCall& call, nlohmann::json arguments, PageCallback to_page,
              PluginAnswer answer) const;

 private:
  std::shared_ptr<const Plugin> find(std::string_view name) const;

  const app_context::PermissionAuthority& authority_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Plugin>, std::less<>> plugins_;
};

}  // namespace launcher::desktop
