/*
 * Creates the shared application object, registers plugins and hands out one resource table per
 * web view. A plugin is stored only after its set-up has succeeded. The mutex guards the tables
 * and the release callback; the plugin registry has a lock of its own. Set-up and release
 * callbacks run with neither lock taken here, so they may call back into the object.
 */
#include "app/app.hpp"

namespace launcher::desktop {

std::shared_ptr<App> App::create(app_context::Context context, std::vector<std::string> process_args) {
  return std::make_shared<App>(Private{}, std::move(context), std::move(process_args));
}

// The authority is read from the member because the parameter has been moved from; the registry
// keeps that reference, so context_ must stay declared before plugins_.
App::App(Private, app_context::Context context, std::vector<std::string> process_args)
    : context_(std::move(context)), process_args_(std::move(process_args)), plugins_(context_.authority) {}

std::expected<void, std::string> App::register_plugin(Plugin plugin) {
  const auto path = "plugins." + plugin.name;
  const auto already_registered = std::unexpected(path + ": the plugin is already registered");
  if (plugins_.contains(plugin.name)) return already_registered;
  const auto& settings = context_.config.plugins;
  const auto entry = settings.find(plugin.name);
  const auto value = entry == settings.end() ? nlohmann::json(nullptr) : entry->second;
  if (plugin.setup) {
    if (auto set_up = plugin.setup(*this, value); !set_up) return std::unexpected(path + ": " + set_up.error());
  }
  // No lock spans the first check and the set-up, so add decides when the name was taken
  // meanwhile.
  if (!plugins_.add(std::move(plugin))) return already_registered;
  return {};
}

std::shared_ptr<ResourceTable> App::resource_table(std::string_view webview) {
  std::lock_guard lock(mutex_);
  // A new name starts as a null pointer, filled under the same lock so that concurrent callers
  // share one table.
  auto& table = resource_tables_[std::string(webview)];
  if (!table) table = std::make_shared<ResourceTable>();
  return table;
}

void App::drop_resource_table(std::string_view webview) {
  std::lock_guard lock(mutex_);
  if (const auto it = resource_tables_.find(webview); it != resource_tables_.end()) resource_tables_.erase(it);
}

void App::on_release_shell_resources(std::function<void()> release) {
  std::lock_guard lock(mutex_);
  release_shell_resources_ = std::move(release);
}

void App::release_shell_resources() const {
  std::function<void()> release;
  {
    // The callback is copied out and called unlocked, since dropping a web view's table takes this
    // same non-recursive mutex.
    std::lock_guard lock(mutex_);
    release = release_shell_resources_;
  }
  if (release) release();
}

}  // namespace launcher::desktop
