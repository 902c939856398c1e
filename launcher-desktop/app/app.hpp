#pragma once
// The running application as the shell's services see it: the generated context, the registered
// plugins, the state managed for the life of the process, each web view's resource table, the process's
// command-line arguments and the release of the shell's resources before the process ends. Shared by
// the set-up, the command layer and the plugins; every member may be used from any thread.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "app/plugin_registry.hpp"
#include "app/resource_table.hpp"
#include "app_context/context.hpp"

namespace launcher::desktop {

class App : public std::enable_shared_from_this<App> {
  struct Private {};

 public:
  static std::shared_ptr<App> create(app_context::Context context, std::vector<std::string> process_args);
  App(Private, app_context::Context context, std::vector<std::string> process_args);

  const app_context::Context& context() const { return context_; }
  const std::vector<std::string>& process_args() const { return process_args_; }
  const PluginRegistry& plugins() const { return plugins_; }

  // Runs the plugin's set-up with its entry of the configuration's plugin settings, then keeps it.
  // Fails, keeping nothing, when a plugin of that name exists or the set-up fails; the text then names
  // the settings path ("plugins.<name>").
  std::expected<void, std::string> register_plugin(Plugin plugin);

  // Managed state: at most one value per type, kept until the process ends. False, keeping the first,
  // when the type already has one.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    return managed_.emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value))).second;
  }
  // None before `manage<T>`.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    const auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The resource table of the web view `webview`, made on its first use. A command that holds it may
  // go on using it after the web view is gone; nothing it adds then is reachable from a page.
  std::shared_ptr<ResourceTable> resource_table(std::string_view webview);
  // The web view is gone (closed, or released by the shell): its table goes with it.
  void drop_resource_table(std::string_view webview);

  // The shell installs how its windows and web views are released; until then the release does nothing.
  void on_release_shell_resources(std::function<void()> release);
  // Empties the shell's tables of windows and web views (the shell drops each web view's resource
  // table), so that nothing of the shell is left to tear down when the process exits. Neither ends the
  // process nor reports a failure.
  void release_shell_resources() const;

 private:
  app_context::Context context_;
  std::vector<std::string> process_args_;
  PluginRegistry plugins_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resource_tables_;
  std::function<void()> release_shell_resources_;
};

}  // namespace launcher::desktop
