/*
 * Answers the page's shell commands by checking their JSON arguments, then calling GTK or changing
 * the table of event subscriptions. A plugin handler returns nullopt for a command that isn't its
 * own, an error text for bad arguments, and a JSON value on success, null where there is nothing
 * to report. The window is fetched anew through a callback at each call, so the window commands
 * fail with an error once it is gone. The subscription table has its own mutex, while the GTK
 * calls rely on running on the main thread.
 */
#include "shell/shell_plugins.hpp"

#include <algorithm>
#include <memory>

namespace launcher::desktop {
namespace {

using Json = nlohmann::json;

std::unexpected<std::string> invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                         "`: " + std::string(why));
}

// Finds nothing when `object` isn't a JSON object, so callers may pass unchecked values. The
// pointer leads into `object` and is good only while that stays alive and unchanged.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::unexpected<std::string> window_gone() { return std::unexpected(std::string("the window is gone")); }

PluginReply listen(EventSubscriptions& subscriptions, const PluginCall& call) {
  const auto* event = member(call.arguments, "event");
  if (!event || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>())) {
    return invalid_args(call.command, "event", "an event name of letters, digits, `-`, `/`, `:` and `_`");
  }
  const auto* handler = member(call.arguments, "handler");
  if (!handler || !handler->is_number_integer()) return invalid_args(call.command, "handler", "a callback id");
  return subscriptions.listen(event->get<std::string>(), handler->get<long long>());
}

// An unknown or already removed id still succeeds with null, so the page may unlisten twice.
PluginReply unlisten(EventSubscriptions& subscriptions, const PluginCall& call) {
  const auto* id = member(call.arguments, "eventId");
  if (!id || !id->is_number_integer()) return invalid_args(call.command, "eventId", "an event id");
  subscriptions.unlisten(id->get<long long>());
  return Json(nullptr);
}

// The GDK window exists only once the widget is realized; before that the answer is false. The
// state follows the window manager, so it can lag behind a set_fullscreen that has just returned.
bool is_fullscreen(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

PluginReply set_fullscreen(GtkWindow* window, const PluginCall& call) {
  const auto* value = member(call.arguments, "value");
  if (!value || !value->is_boolean()) return invalid_args(call.command, "value", "a boolean");
  if (value->get<bool>()) {
    gtk_window_fullscreen(window);
  } else {
    gtk_window_unfullscreen(window);
  }
  return Json(nullptr);
}

// GTK has one theme preference for the process, which is the window's: the application has one window.
PluginReply set_theme(bool system_prefers_dark, const PluginCall& call) {
  const auto* value = member(call.arguments, "value");
  // A missing or null value keeps this default and so goes back to the system's preference. With a
  // dark system, "light" gives false and a later null gives true again; "blue" is refused and
  // leaves the setting as it was.
  bool dark = system_prefers_dark;
  if (value && value->is_string() && (*value == "light" || *value == "dark")) {
    dark = *value == "dark";
  } else if (value && !value->is_null()) {
    return invalid_args(call.command, "value", "\"light\", \"dark\" or null");
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  return Json(nullptr);
}

// The drag starts where the pointer is, as if its first button had been pressed there.
PluginReply start_dragging(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native) return window_gone();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(native)));
  // The position is in root window coordinates, which is what the move drag expects.
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  return Json(nullptr);
}

// An entry without a string name and an array of extensions is skipped, not refused. The extension
// "png" becomes the pattern "*.png".
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  for (const auto& filter : filters) {
    const auto* name = member(filter, "name");
    const auto* extensions = member(filter, "extensions");
    if (!name || !name->is_string() || !extensions || !extensions->is_array()) continue;
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, name->get_ref<const std::string&>().c_str());
    for (const auto& extension : *extensions) {
      if (extension.is_string())
        gtk_file_filter_add_pattern(file_filter, ("*." + extension.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, file_filter);  // takes the filter
  }
}

// With `multiple` the result is an array even for one file; otherwise it is the first path as a
// string, or null if there is none.
Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  Json paths = Json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item; item = item->next) {
    paths.push_back(static_cast<const char*>(item->data));
    // The list and its strings belong to the caller. The JSON array has copied the path by now,
    // and g_slist_free releases only the links.
    g_free(item->data);
  }
  g_slist_free(files);
  if (multiple) return paths;
  return paths.empty() ? Json(nullptr) : paths.front();
}

PluginReply open_dialog(GtkWindow* parent, const PluginCall& call) {
  // Static, so that `options` can refer to it without copying when the page gives no usable
  // options.
  static const Json no_options = Json::object();
  const auto* given = member(call.arguments, "options");
  const Json& options = given && given->is_object() ? *given : no_options;
  // An option that is absent or not a boolean counts as false.
  const auto flag = [&](std::string_view key) {
    const auto* value = member(options, key);
    return value && value->is_boolean() && value->get<bool>();
  };
  const bool multiple = flag("multiple"), directory = flag("directory");
  const auto* title = member(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title && title->is_string() ? title->get_ref<const std::string&>().c_str() : nullptr, parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (const auto* filters = member(options, "filters"); filters && filters->is_array()) add_filters(chooser, *filters);
  // The dialog's own loop keeps the window and the page's other answers going while the user chooses.
  const bool accepted = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  // Cancelling gives null even with `multiple`, so the page can't count on an array. The paths
  // must be read before the dialog is released below.
  Json result = accepted ? chosen_paths(chooser, multiple) : Json(nullptr);
  g_object_unref(dialog);
  return result;
}

}  // namespace

// Explicit ranges keep the test independent of the locale, and bytes outside ASCII fail them all.
// "app/state-1" passes; "a b" and the empty name don't.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Ids rise from 1 and `clear` doesn't reset them, so a late unlisten from an earlier page can't
// remove a newer page's entry. Listening twice with the same handler makes two entries.
long long EventSubscriptions::listen(std::string event, long long handler) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  entries_.emplace(id, Entry{std::move(event), handler});
  return id;
}

void EventSubscriptions::unlisten(long long event_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(event_id);
}

// Returns a copy in order of subscription, so the caller can work through it without holding the
// lock while others listen or unlisten.
std::vector<EventSubscriptions::Listener> EventSubscriptions::listeners(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Listener> found;
  for (const auto& [id, entry] : entries_) {
    if (entry.event == event) found.push_back({id, entry.handler});
  }
  return found;
}

void EventSubscriptions::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// The handler keeps a reference, so `subscriptions` must outlive the plugin.
Plugin event_plugin(EventSubscriptions& subscriptions) {
  return {"event", nullptr, [&subscriptions](const PluginCall& call) -> std::optional<PluginReply> {
            if (call.command == "listen") return listen(subscriptions, call);
            if (call.command == "unlisten") return unlisten(subscriptions, call);
            return std::nullopt;
          }};
}

Plugin window_plugin(MainWindow window) {
  // Read once, before set_theme can overwrite the same setting; a plugin created later would take
  // the page's choice for the system's.
  gboolean prefers_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
  return {"window", nullptr,
          [window = std::move(window),
           system_dark = prefers_dark != FALSE](const PluginCall& call) -> std::optional<PluginReply> {
            const auto known = {"is_fullscreen", "set_fullscreen", "set_theme", "start_dragging"};
            // Checked before the window, so a foreign command gets nullopt even when the window is
            // gone. A name added to this list needs its own branch below, or it would start a
            // drag.
            if (std::ranges::find(known, call.command) == known.end()) return std::nullopt;
            GtkWindow* main = window();
            if (!main) return window_gone();
            if (call.command == "is_fullscreen") return Json(is_fullscreen(main));
            if (call.command == "set_fullscreen") return set_fullscreen(main, call);
            if (call.command == "set_theme") return set_theme(system_dark, call);
            return start_dragging(main);
          }};
}

Plugin dialog_plugin(MainWindow window) {
  return {"dialog", nullptr, [window = std::move(window)](const PluginCall& call) -> std::optional<PluginReply> {
            if (call.command != "open") return std::nullopt;
            // A null window is passed on as it is: GTK then opens the dialog without a parent.
            return open_dialog(window(), call);
          }};
}

}  // namespace launcher::desktop
