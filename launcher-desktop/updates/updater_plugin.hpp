#pragma once
// The updater as a plugin of the shell, named "updater": its registration keeps the settings read from
// the configuration as the managed state `UpdaterState`, from which every updater builder starts.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "updater/updater.hpp"

namespace launcher::updater_plugin {

// One per application, made by the registration and never changed afterwards.
struct UpdaterState {
  updater::Headers headers;
  updater::Config settings;
  std::optional<std::string> target;
  updater::VersionRule version_rule;        // empty: none
  updater::ClientSettings client_settings;  // empty: the builder's own
};

// What the registration adds to the settings it reads. The application registers it as it is made:
// every field empty.
struct UpdaterPluginBuilder {
  updater::Headers headers;
  std::vector<std::string> installer_args;  // appended to a Windows block's arguments, dropped without one
  std::optional<std::string> target;
  std::optional<std::string> pubkey;  // replaces the settings' key
  updater::VersionRule version_rule;
  updater::ClientSettings client_settings;  // the tests' own CA; the application leaves it empty

  // The plugin "updater", set up by `setup`, with the page commands of `run_command`, each call a task
  // of its own on the calling web view's resource table.
  desktop::Plugin build() &&;
};

// Reads `settings` as the updater's `Config` and keeps the `UpdaterState` in `app`. A reading error is
// the reader's message, and nothing is kept.
std::expected<void, std::string> setup(desktop::App& app, const nlohmann::json& settings, UpdaterPluginBuilder builder);

// A builder from the application's `UpdaterState`: its settings, headers and target, the process's
// arguments, its version rule (or, with "allowDowngrades", any other version) and the release of the
// shell's resources before the installer starts. Without the state (the plugin was never registered)
// the process stops: that is a defect of the start-up.
updater::UpdaterBuilder updater_builder(desktop::App& app);

// Releases the shell's windows and web views when run. It keeps a weak hold on the application, so an
// updater kept inside the application does not keep it alive.
updater::BeforeExitHook cleanup_before_exit_hook(desktop::App& app);

}  // namespace launcher::updater_plugin
