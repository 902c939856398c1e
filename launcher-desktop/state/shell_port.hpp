#pragma once
// What the command layer needs of the desktop shell. Setup, commands, event forwarding and the shutdown
// see only this port; the window shell implements it with GTK, the headless runner with a stand-in.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::desktop {

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // The per-user data directory ($XDG_DATA_HOME/br.com.korvane.launcher); not created here. The shell's
  // own error text when it cannot be resolved.
  virtual std::expected<std::filesystem::path, std::string> data_dir() = 0;
  // Delivers an event to the page; the payload is JSON text. The shell's error text on failure.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // Asks the event loop to exit with `code`. The request passes `on_run_event` before the process ends.
  virtual void request_exit(int code) = 0;
  // A native message dialog of the information kind with one OK button and no parent; it does not block.
  // `on_closed` runs once when the user closes it, whatever the button.
  virtual void message_dialog(std::string title, std::string text, std::function<void()> on_closed) = 0;
  virtual void focus_main_window() = 0;
  virtual void release_shell_resources() = 0;
  // Runs `work` on the shell's main thread, after what is already queued there.
  virtual void post_to_main(std::function<void()> work) = 0;
  // The runtime's pool for blocking work (store, files, credential calls).
  virtual runtime::BlockingPool& blocking_pool() = 0;
};

// The application handle as handlers and commands hold it: cheap to copy.
struct Shell {
  std::shared_ptr<App> app;
  std::shared_ptr<ShellPort> port;
};

}  // namespace launcher::desktop
