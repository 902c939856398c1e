#pragma once
// An application made from this build's context with the plugin settings and grant a test hands in.
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace launcher::desktop::test {

inline app_context::Context context_with(std::map<std::string, nlohmann::json> plugins) {
  auto context = app_context::generated_context(app_context::EmbeddedAssets({}, {}, {}));
  context.config.plugins = std::move(plugins);
  return context;
}

inline std::shared_ptr<App> app_with(std::map<std::string, nlohmann::json> plugins,
                                     std::vector<std::string> process_args = {}) {
  return App::create(context_with(std::move(plugins)), std::move(process_args));
}

// A grant of `commands` to the window "main".
inline app_context::PermissionAuthority grant(const std::vector<std::string>& commands) {
  std::map<std::string, std::vector<app_context::CommandGrant>, std::less<>> allowed;
  for (const auto& command : commands) allowed[command] = {app_context::CommandGrant{{"main"}}};
  return app_context::PermissionAuthority(std::move(allowed));
}

// A plugin call through the registry, waited for; `to_page` receives what the command sends the page.
inline PluginReply invoke_and_wait(const App& app, app_context::CommandCall call, nlohmann::json arguments,
                                   PageCallback to_page = {}) {
  auto reply = std::make_shared<std::promise<PluginReply>>();
  app.plugins().invoke(call, std::move(arguments), std::move(to_page),
                       [reply](PluginReply answer) { reply->set_value(std::move(answer)); });
  return reply->get_future().get();
}

}  // namespace launcher::desktop::test
