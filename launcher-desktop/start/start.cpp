#include "start/start.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "runtime/joined_thread.hpp"
#include "sessions/session_supervisor.hpp"
#include "shell/single_instance.hpp"
#include "shell/web_context.hpp"

namespace launcher::desktop {
namespace {

constexpr std::size_t context_stack_bytes = 8388608;
constexpr int start_failure_status = 101;
constexpr int setup_failure_status = 1;

[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(nullptr);
  std::quick_exit(start_failure_status);
}

// The generated context is built on a thread with a stack of 8 MiB; the main thread waits for it.
app_context::Context generated_context_on_big_stack() {
  auto assets = app_context::EmbeddedAssets::embedded();
  std::optional<app_context::Context> context;
  const auto ran = runtime::run_with_stack(context_stack_bytes, "app-context", [&] {
    try {
      context.emplace(app_context::generated_context(std::move(assets)));
    } catch (...) {
      // Left empty: reported below.
    }
  });
  if (!ran) fail_start("unable to create thread with 8MiB stack: " + ran.error().message());
  if (!context) fail_start("The generated application context failed during its creation");
  return *std::move(context);
}

std::string working_directory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? cwd.get() : "";
}

// The first start keeps the guard for the life of the process; a later one hands over and ends with 0.
SingleInstance single_instance_guard(const std::string& identifier, std::vector<std::string> args) {
  const auto folder = instance_folder(identifier, g_get_user_cache_dir());
  if (!folder) fail_start("Launcher could not start: " + folder.error());
  auto guard = SingleInstance::acquire(*folder, identifier, {std::move(args), working_directory()});
  if (!guard) fail_start("Launcher could not start: " + guard.error());
  if (!*guard) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return **std::move(guard);
}

std::filesystem::path user_data_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_data_dir()) / identifier;
}

}  // namespace

void main(int argc, char** argv) {
  // Returns unless the first argument is exactly "--launcher-session-supervisor"; that role ends the process.
  session_supervisor::run_session_supervisor();
  run(argc, argv);
}

void run(int argc, char** argv, const RunOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  auto context = generated_context_on_big_stack();
  const auto identifier = context.config.identifier;

  // Building the application: a second start ends here, before any window or setup.
  auto guard = single_instance_guard(identifier, args);
  const bool web_sandbox = prepare_web_sandbox();  // before GTK, which may ask GLib for the runtime folder
  // GTK reads none of the program's arguments.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fail_start(std::string("Launcher could not start: cannot open display: ") + (display ? display : ""));
  }
  auto port = std::make_shared<GtkShell>(user_data_dir(identifier), web_sandbox);
  const Shell shell{App::create(std::move(context), std::move(args)), port};
  if (auto attached = port->attach(shell); !attached) fail_start("Launcher could not start: " + attached.error());
  guard.listen([shell](SecondStart start) { focus_main_window(shell, start.args, start.cwd); });

  // The event loop is ready: the window first, then the setup hook, before the loop handles anything.
  if (auto opened = port->open_main_window(options.probe); !opened) {
    fail_start("Launcher could not start: " + opened.error());
  }
  if (auto set_up = setup_app(shell, options.setup); !set_up) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", set_up.error().c_str());
    port->exit_process(setup_failure_status);
  }
  port->handle_exit_signals();
  gtk_main();
  port->exit_process(0);
}

void focus_main_window(const Shell& shell, const std::vector<std::string>&, const std::string&) {
  shell.port->focus_main_window();
}

}  // namespace launcher::desktop
