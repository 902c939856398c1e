#include "updates/updater_plugin.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace launcher::updater_plugin {

desktop::Plugin UpdaterPluginBuilder::build() && {
  // The updater's page commands are not offered yet: the registry answers them as not found.
  return desktop::Plugin{"updater",
                         [builder = std::move(*this)](desktop::App& app, const nlohmann::json& settings) {
                           return setup(app, settings, builder);
                         },
                         {}};
}

std::expected<void, std::string> setup(desktop::App& app, const nlohmann::json& settings,
                                       UpdaterPluginBuilder builder) {
  auto config = updater::Config::from_json(settings);
  if (!config) return std::unexpected(config.error().display());
  if (builder.pubkey) config->pubkey = std::move(*builder.pubkey);
  if (config->windows) {
    auto& args = config->windows->installer_args;
    args.insert(args.end(), builder.installer_args.begin(), builder.installer_args.end());
  }
  UpdaterState state{std::move(builder.headers), *std::move(config), std::move(builder.target),
                     std::move(builder.version_rule)};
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
  if (state->target) builder = std::move(builder).set_target_override(*state->target);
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
