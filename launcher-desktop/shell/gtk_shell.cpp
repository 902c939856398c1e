/*
 * Runs the main window, its web view and the traffic between page and application on the GTK main
 * loop. `attach` stores the shell and registers the plugins, and has to come before
 * `open_main_window`, which reads the configuration through that shell. A call from the page
 * enters at `on_bridge_message`, goes through `route_call` and is answered by work posted to the
 * main loop; events and callback values go out the same way. The window pointers, the
 * subscriptions and the page counter tell posted work whether its target still exists. Signals, a
 * destroyed window and exit requests meet in `exit_requested`.
 */
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/asset_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/web_context.hpp"
#include "state/shutdown.hpp"

namespace launcher::desktop {
namespace {

// How long a release from another thread waits for the main loop.
constexpr std::chrono::seconds release_wait{5};
constexpr char probe_handler_name[] = "probe";

// Set during static initialisation, which runs on the thread that later enters `main`;
// `release_shell_resources` compares against it.
const std::thread::id main_thread = std::this_thread::get_id();

using Work = std::function<void()>;

gboolean run_posted(gpointer work) {
  (*static_cast<Work*>(work))();
  // Removing the source makes the work run once; GLib then calls `drop_posted` to free it.
  return G_SOURCE_REMOVE;
}

// Given to GLib as the source's destroy function, so the work is also freed when its source goes
// away without having run.
void drop_posted(gpointer work) { delete static_cast<Work*>(work); }

// A string property of a message from the page; none when it is missing or not a string.
std::optional<std::string> string_property(JSCValue* message, const char* name) {
  // A missing property comes back as an undefined value rather than null. The type test matters
  // because the conversion below would turn it into the text "undefined".
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// The pointer refers into `config` and is valid as long as that configuration is.
const app_context::WindowConfig* find_window(const app_context::AppConfig& config, std::string_view label) {
  for (const auto& window : config.windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

GtkWindow* build_window(const app_context::WindowConfig& config) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  // Both minimums are needed for a size hint; one alone is ignored.
  if (config.min_width && config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(*config.min_width);
    hints.min_height = static_cast<int>(*config.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  return window;
}

// Every window made after this shows the context's icon, the desktop picking the size it needs. Without
// one the windows keep the desktop's default.
void set_default_window_icon(const std::vector<app_context::Icon>& icon) {
  if (icon.empty()) return;
  GList* images = nullptr;
  for (const auto& image : icon) {
    GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
    const auto width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    // The pixels are RGBA at 8 bits a channel, so a row takes four bytes per pixel: 128 bytes for
    // an icon 32 wide. The image keeps its own reference to the bytes.
    images =
        g_list_append(images, gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
    g_bytes_unref(pixels);
  }
  // GTK keeps its own references to the images, so the list and those made here are released after
  // the call.
  gtk_window_set_default_icon_list(images);
  g_list_free_full(images, g_object_unref);
}

// A document-start script of the top frame, in the page's world when `world` is null.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& script, const char* world) {
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* user_script =
      world ? webkit_user_script_new_for_world(script.c_str(), frames, start, world, nullptr, nullptr)
            : webkit_user_script_new(script.c_str(), frames, start, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

// The caller owns the returned manager and drops its reference once the web view holds one.
WebKitUserContentManager* bridge_content(const ProbeHooks& probe) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only the bridge's world of the top frame can post to the handler: no frame reaches it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name,
                                                                         bridge_world_name);
  std::string script = bridge_script();
  // The probe's script is joined to the bridge's, not added on its own, so it runs in the page's
  // world right after the bridge object is defined.
  if (!probe.script.empty()) {
    webkit_user_content_manager_register_script_message_handler(content, probe_handler_name);
    script += "\n" + probe.script;
  }
  add_top_frame_script(content, script, nullptr);
  add_top_frame_script(content, bridge_world_script(), bridge_world_name);
  return content;
}

}  // namespace

std::expected<void, std::string> GtkShell::attach(Shell shell) {
  shell_ = std::move(shell);
  // The plugins get a function rather than a pointer, because the window does not exist yet here
  // and is gone again after a release.
  const MainWindow window = [this] { return main_window(); };
  for (auto plugin : {event_plugin(subscriptions_), window_plugin(window), dialog_plugin(window)}) {
    if (auto registered = shell_.app->register_plugin(std::move(plugin)); !registered) return registered;
  }
  shell_.app->on_release_shell_resources([this] { release_shell_resources(); });
  return {};
}

std::expected<void, std::string> GtkShell::open_main_window(const ProbeHooks& probe) {
  const auto& context = shell_.app->context();
  const auto* config = find_window(context.config, "main");
  if (!config) return std::unexpected("the configuration has no window \"main\"");
  label_ = config->label;
  probe_ = probe;

  WebKitWebContext* web_context = new_web_context(context, web_sandbox_);
  WebKitUserContentManager* content = bridge_content(probe_);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler_name).c_str(),
                   G_CALLBACK(on_bridge_message), this);
  if (probe_.on_message) {
    g_signal_connect(content, (std::string("script-message-received::") + probe_handler_name).c_str(),
                     G_CALLBACK(on_probe_message), this);
  }
  // Context and content manager are construct-only properties of a web view, so they must be given
  // at creation. The view takes its own references, and the local ones are dropped after it.
  web_view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  if (config->background_color) {
    const auto& c = *config->background_color;
    // Colour channels go from 0–255 to 0–1: 51 becomes 0.2. The floating divisor keeps the
    // division from truncating to 0.
    const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(web_view_, &rgba);
  }
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);

  set_default_window_icon(context.default_window_icon);
  window_ = build_window(*config);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Set before the load starts, since `emit` and `send_to_page` refuse while it is false.
  web_view_alive_ = true;
  webkit_web_view_load_uri(web_view_, app_url(config->url).c_str());
  // A window configured as hidden still loads its page; it is just not shown.
  if (config->visible) gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

// GLib runs these callbacks from the main loop and not inside the signal handler, so they may use
// GTK and take locks. The source is kept because the exit can be declined, and a later signal must
// then be able to ask again.
void GtkShell::handle_exit_signals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer self) {
          static_cast<GtkShell*>(self)->exit_requested(0);
          return gboolean(G_SOURCE_CONTINUE);
        },
        this);
  }
}

void GtkShell::exit_process(int code) {
  exiting_ = true;
  // Forwarders and command threads are detached: end without running static destructors under them (what
  // the process made for its own run, such as the web sandbox's runtime folder, goes by quick_exit's handlers).
  std::fflush(nullptr);
  // `quick_exit` does not flush the C streams, hence the flush before it.
  std::quick_exit(code);
}

// `on_run_event` has the decision: a code ends the process with it, no value keeps the application
// running.
void GtkShell::exit_requested(int code) {
  if (const auto exit = on_run_event(shell_, {RunEvent::exit_requested, code})) exit_process(*exit);
}

// Success means that the event is queued, not that a listener has seen it: the page can still go
// away before `deliver` runs.
std::expected<void, std::string> GtkShell::emit(std::string_view event, std::string_view payload_json) {
  if (!valid_event_name(event)) {
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (!web_view_alive_) return std::unexpected("the web view is gone");
  // The views may refer to text that is gone by the time the main loop gets here, so the work owns
  // copies.
  post_to_main([this, event = std::string(event), payload = std::string(payload_json)] { deliver(event, payload); });
  return {};
}

// Builds one envelope per listener, as each has its own id:
// {"event":"library-changed","id":3,"payload":null}. The payload is inserted as it is and must
// already be JSON; without listeners no script runs.
void GtkShell::deliver(const std::string& event, const std::string& payload_json) {
  if (!web_view_) return;
  const auto name = nlohmann::json(event).dump();
  for (const auto& listener : subscriptions_.listeners(event)) {
    const auto envelope =
        "{\"event\":" + name + ",\"id\":" + std::to_string(listener.event_id) + ",\"payload\":" + payload_json + "}";
    run_script(callback_script(listener.handler, envelope));
  }
}

// The page number is compared twice, now and again on the main loop, because a navigation can
// commit in between. A value for page 2 that is still queued when page 3 commits is dropped, since
// callback ids start again with each page and could name a different function there.
bool GtkShell::send_to_page(unsigned page, long long handler, std::string value_json) {
  if (!web_view_alive_ || page != page_) return false;
  post_to_main([this, page, handler, value = std::move(value_json)] {
    if (web_view_ && page == page_) run_script(callback_script(handler, value));
  });
  return true;
}

// Callers check `web_view_` first. No completion callback is given, so an exception in the script
// is not reported here.
void GtkShell::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::request_exit(int code) {
  post_to_main([this, code] { exit_requested(code); });
}

void GtkShell::message_dialog(std::string title, std::string text, std::function<void()> on_closed) {
  // GTK is single-threaded: the dialog is made on the main loop and the caller does not wait for it.
  post_to_main([title = std::move(title), text = std::move(text), on_closed = std::move(on_closed)] {
    // The text goes through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The signal connection owns the heap copy of `on_closed` and deletes it together with its
    // closure.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* closed, gint, gpointer callback) {
          gtk_widget_destroy(GTK_WIDGET(closed));
          (*static_cast<Work*>(callback))();
        }),
        new Work(on_closed), [](gpointer callback, GClosure*) { delete static_cast<Work*>(callback); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

void GtkShell::focus_main_window() {
  post_to_main([this] {
    if (!window_) return;
    gtk_window_deiconify(window_);
    // A hidden window stays hidden: presenting it would show it.
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
  });
}

void GtkShell::release_shell_resources() {
  // On the main thread the work must run directly: waiting there would block the loop that has to
  // run it, until the time limit.
  if (std::this_thread::get_id() == main_thread) return release_on_main();
  // Bounded: the process ends right after this, and a main loop that is stuck must not keep it alive.
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  // The promise is shared with the posted work, so it still exists if the loop gets to it after
  // the wait has ended.
  post_to_main([this, released] {
    release_on_main();
    released->set_value();
  });
  done.wait_for(release_wait);
}

void GtkShell::release_on_main() {
  // Set before the window is destroyed: destroying it calls `on_destroy` at once, which would
  // otherwise treat this as the user's closing and ask for an exit again.
  released_ = true;
  web_view_alive_ = false;
  shell_.app->drop_resource_table(label_);
  subscriptions_.clear();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  // Cleared so that work still in the queue finds null and does nothing.
  window_ = nullptr;
  web_view_ = nullptr;
}

void GtkShell::post_to_main(std::function<void()> work) {
  // Adding a source is allowed from any thread. Default priority puts the work ahead of redraws,
  // which the usual idle priority would not.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Work(std::move(work)), drop_posted);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  const auto& shell = static_cast<GtkShell*>(self)->shell_;
  // TRUE stops GTK from destroying the window, so the close is cancelled; FALSE lets it go on to
  // `on_destroy`.
  return on_window_event(shell, WindowEvent::close_requested) ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // A release or an exit already under way does its own cleanup, so the steps below are for a
  // window that was closed.
  if (self->released_ || self->exiting_) return;
  self->window_ = nullptr;
  self->web_view_ = nullptr;
  self->web_view_alive_ = false;
  self->shell_.app->drop_resource_table(self->label_);
  // The last window is gone: the event loop asks to exit.
  self->exit_requested(0);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // A response decision is not a navigation decision and must not reach the cast below. FALSE
  // leaves the choice to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // One window, and it never leaves the application's own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkShell::on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  self->probe_.on_message(*self, text);
  // The handler gets the text just for the length of the call; it is freed here.
  g_free(text);
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Subscriptions and callback ids belong to the page that made them.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkShell*>(data);
  self->subscriptions_.clear();
  // From here on, callbacks captured with the old number are refused by `send_to_page`.
  ++self->page_;
}

// Takes one call from the bridge's world. Returning TRUE tells WebKit that the reply is handled
// here, possibly after this function has ended.
gboolean GtkShell::on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  JSCContext* context = jsc_value_get_context(message);
  // The context and the reply must outlive this handler, so a reference to each is taken here and
  // dropped in the posted answer. That pairing holds because `answer` runs exactly once for a
  // call.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Every answer reaches the page on the main thread, whichever thread finished the command.
  auto answer = [self, context, reply](std::string text) {
    self->post_to_main([context, reply, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };

  const auto command = jsc_value_is_object(message) ? string_property(message, "command") : std::nullopt;
  const auto args = jsc_value_is_object(message) ? string_property(message, "args") : std::nullopt;
  // The limit is inclusive, and it is tested before the text is copied on or parsed.
  if (!command || !args || args->size() > max_call_bytes) {
    answer(bridge_answer(false, nlohmann::json("malformed call from the page").dump()));
    return TRUE;
  }
  // The address is read when the call arrives and decides whether the call counts as coming from
  // the application's pages; without a view or an address it does not.
  const char* uri = self->web_view_ ? webkit_web_view_get_uri(self->web_view_) : nullptr;
  // The page number is captured by value now, which ties later callback values to the page that
  // made this call.
  const auto to_page = [self, page = self->page_.load()](long long handler, std::string value_json) {
    return self->send_to_page(page, handler, std::move(value_json));
  };
  route_call(self->shell_, PageCall{*command, *args, self->label_, uri != nullptr && is_app_uri(uri), to_page},
             std::move(answer));
  return TRUE;
}

}  // namespace launcher::desktop
