#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the main window with its web view, the bridge's handler,
// the shell's plugins, window and run events, and the `ShellPort` that the command layer uses. Every
// GTK call happens on the main thread; the port's methods may be called from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell_plugins.hpp"
#include "state/shell_port.hpp"

namespace launcher::desktop {

// Test-only additions: a script run after the bridge script in every page, and what it posts to the
// script message handler "probe" (text), handed over with the shell. Empty in the product.
struct ProbeHooks {
  std::string script;
  std::function<void(ShellPort& shell, std::string message)> on_message;
};

class GtkShell : public ShellPort {
 public:
  // `web_sandbox`: whether the web process runs in WebKit's sandbox (prepare_web_sandbox).
  GtkShell(std::filesystem::path data_dir, bool web_sandbox)
      : data_dir_(std::move(data_dir)), web_sandbox_(web_sandbox) {}

  // Registers the shell's plugins with the application and keeps the handle for the handlers.
  std::expected<void, std::string> attach(Shell shell);
  // Creates the configuration's window "main" and starts loading its page. Must follow `attach`.
  std::expected<void, std::string> open_main_window(const ProbeHooks& probe);
  // SIGINT, SIGTERM and SIGHUP become exit requests of the event loop.
  void handle_exit_signals();
  // Ends the process with `code` (std::quick_exit), the window taken down first.
  [[noreturn]] void exit_process(int code);

  std::expected<std::filesystem::path, std::string> data_dir() override { return data_dir_; }
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  void request_exit(int code) override;
  void message_dialog(std::string title, std::string text, std::function<void()> on_closed) override;
  void focus_main_window() override;
  void release_shell_resources() override;
  void post_to_main(std::function<void()> work) override;
  runtime::BlockingPool& blocking_pool() override { return pool_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  void exit_requested(int code);
  void deliver(const std::string& event, const std::string& payload_json);
  // Runs the page's callback `handler` with `value_json`, if the page `page` is still the one shown.
  bool send_to_page(unsigned page, long long handler, std::string value_json);
  void run_script(const std::string& script);
  void release_on_main();
  GtkWindow* main_window() const { return window_; }

  std::filesystem::path data_dir_;
  bool web_sandbox_;
  Shell shell_;
  runtime::BlockingPool pool_{8};
  EventSubscriptions subscriptions_;
  ProbeHooks probe_;
  std::string label_;
  GtkWindow* window_ = nullptr;  // main thread only
  WebKitWebView* web_view_ = nullptr;
  std::atomic<bool> web_view_alive_{false};
  std::atomic<unsigned> page_{0};  // counts the pages loaded: callback ids belong to one page
  bool released_ = false, exiting_ = false;
};

}  // namespace launcher::desktop
