#pragma once
// The shell's own plugins behind the page's seven granted commands: "event" (listen, unlisten),
// "window" (is_fullscreen, set_fullscreen, set_theme, start_dragging) and "dialog" (open). Their
// commands run on the main thread, where the bridge's handler calls them.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "app/plugin_registry.hpp"

namespace launcher::desktop {

// Event names are ASCII letters and digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The page's subscriptions, by event id. A new page starts with none.
class EventSubscriptions {
 public:
  struct Listener {
    long long event_id;
    long long handler;  // the page's callback id
  };

  long long listen(std::string event, long long handler);
  void unlisten(long long event_id);
  std::vector<Listener> listeners(std::string_view event) const;
  void clear();

 private:
  struct Entry {
    std::string event;
    long long handler;
  };
  mutable std::mutex mutex_;
  long long next_id_ = 1;
  std::map<long long, Entry> entries_;
};

// The main window as the plugins reach it; null once the window is gone.
using MainWindow = std::function<GtkWindow*()>;

Plugin event_plugin(EventSubscriptions& subscriptions);
Plugin window_plugin(MainWindow window);
Plugin dialog_plugin(MainWindow window);

}  // namespace launcher::desktop
