#pragma once
// The updater's own page commands "check", "download", "install" and "download_and_install": each
// works from a new builder of the updater's own settings and keeps what it finds or fetches in the
// calling web view's resource table, where the page names it by id in its next call.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/plugin_registry.hpp"
#include "app/resource_table.hpp"
#include "updater/updater.hpp"

namespace launcher::updater_plugin {

// The channel a page passed as an argument; none when the argument names no channel.
using ChannelOpener = std::function<std::optional<desktop::ChannelSend>(const nlohmann::json& argument)>;

// What a command uses of the calling web view and of the application.
struct CommandContext {
  desktop::ResourceTable& resources;
  ChannelOpener open_channel;
  std::function<updater::UpdaterBuilder()> builder;  // new for every call
  updater::InstallerStart installer;
};

// "2026-12-17T11:04:59.25+02:00", "Z" for a zero offset and the fraction without trailing zeros;
// DateFormat for an offset beyond 23 hours. `text` has been read as RFC 3339 already.
updater::Outcome<std::string> format_release_date(std::string_view text);

// None when `command` is not one of the four; a rejection is the updater error's display text.
std::optional<desktop::PluginReply> run_command(std::string_view command, const nlohmann::json& arguments,
                                                const CommandContext& context);

}  // namespace launcher::updater_plugin
