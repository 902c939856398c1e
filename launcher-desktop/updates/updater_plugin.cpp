/*
 * Set-up turns the configuration and the registration's own values into one stored state, and each
 * later command call is answered from a fresh updater builder read out of that state. The two
 * halves share a weak slot for the application, filled by the set-up and locked by the handler.
 * The order therefore matters: a command before set-up finds the slot empty and goes unanswered,
 * and asking for a builder before the state exists aborts the process.
 */
#include "updates/updater_plugin.hpp"

#include <cstdio>
#include <cstdlib>

#include <memory>

#include <nlohmann/json.hpp>

#include "updates/updater_plugin_commands.hpp"

namespace launcher::updater_plugin {

desktop::Plugin UpdaterPluginBuilder::build() && {
  // The handler reaches the application through the set-up, which runs before any command.
  auto app_slot = std::make_shared<std::weak_ptr<desktop::App>>();
  return desktop::Plugin{
      "updater",
      [builder = std::move(*this), app_slot](desktop::App& app, const nlohmann::json& settings) {
        *app_slot = app.weak_from_this();
        // The lambda is not mutable, so `builder` is const here and `setup` receives a copy; the
        // captured values stay whole.
        return setup(app, settings, builder);
      },
      [app_slot](const desktop::PluginCall& call) -> std::optional<desktop::PluginReply> {
        const auto app = app_slot->lock();
        // An application that is already gone gets the same answer as an unknown command.
        if (!app) return std::nullopt;
        const auto resources = app->resource_table(call.window);
        const CommandContext context{
            *resources, [&call](const nlohmann::json& argument) { return desktop::open_channel(call, argument); },
            [app] { return updater_builder(*app); }, updater::installer_runner_start()};
        return run_command(call.command, call.arguments, context);
      },
      desktop::PluginThreads::task_per_call};
}

std::expected<void, std::string> setup(desktop::App& app, const nlohmann::json& settings,
                                       UpdaterPluginBuilder builder) {
  auto config = updater::Config::from_json(settings);
  if (!config) return std::unexpected(config.error().display());
  // The key is replaced after the parse, so the settings must be readable on their own even when
  // their key is not the one used.
  if (builder.pubkey) config->pubkey = std::move(*builder.pubkey);
  if (config->windows) {
    auto& args = config->windows->installer_args;
    args.insert(args.end(), builder.installer_args.begin(), builder.installer_args.end());
  }
  UpdaterState state{std::move(builder.headers), *std::move(config), std::move(builder.target),
                     std::move(builder.version_rule), std::move(builder.client_settings)};
  if (!app.manage(std::move(state))) return std::unexpected("the updater's state already exists");
  return {};
}

updater::UpdaterBuilder updater_builder(desktop::App& app) {
  const auto state = app.state<UpdaterState>();
  if (!state) {
    std::fputs("the updater was asked for before its plugin was registered\n", stderr);
    std::abort();
  }
  const auto& package = app.context().package;
  auto builder = updater::UpdaterBuilder({package.name, package.version}, state->settings)
                     .replace_headers(state->headers)
                     .add_process_arguments(app.process_args())
                     .on_before_exit(cleanup_before_exit_hook(app));
  if (state->client_settings) builder = std::move(builder).set_client_settings(state->client_settings);
  if (state->target) builder = std::move(builder).set_target_override(*state->target);
  // An explicit rule wins: with one set, `allow_downgrades` is not looked at. With neither, the
  // builder keeps its own rule.
  if (state->version_rule) return std::move(builder).set_version_rule(state->version_rule);
  if (state->settings.allow_downgrades) return std::move(builder).allow_any_version_change();
  return builder;
}

updater::BeforeExitHook cleanup_before_exit_hook(desktop::App& app) {
  return [app = app.weak_from_this()] {
    if (const auto alive = app.lock()) alive->release_shell_resources();
  };
}

}  // namespace launcher::updater_plugin
