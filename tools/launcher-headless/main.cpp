// The headless command runner: the real setup and command dispatcher on a stand-in shell, without any
// window. One JSON object per line in and out; README.md in this folder is the protocol.
#include <dlfcn.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_context/context.hpp"
#include "commands/command_args.hpp"
#include "commands/dispatch.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "headless_port.hpp"
#include "os/credential_store.hpp"
#include "protocol.hpp"
#include "runtime/detached_thread.hpp"
#include "sessions/session_supervisor.hpp"
#include "state/app_state.hpp"
#include "state/shutdown.hpp"

namespace launcher::headless {
namespace {

struct Options {
  std::filesystem::path data_dir;
  desktop::SetupInputs setup;
  // Kept until setup is done, because the account it is stored under comes from the application
  // state.
  std::optional<std::string> starting_token;
  std::optional<nlohmann::json> updater_settings;
  std::optional<std::string> package_list;  // in place of the compiled-in emulator package list
  std::optional<long> fail_thread_start;
};

// Every call fails as a locked or missing credential store does.
class FailingCredentialStore : public access::CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string&) override { return unavailable(); }
  Result<void> set(const std::string&, const std::string&) override { return unavailable(); }
  Result<void> remove(const std::string&) override { return unavailable(); }

 private:
  static std::unexpected<LauncherError> unavailable() { return std::unexpected(os::credential_store_unavailable()); }
};

// Ends the process with status 2, so callers go on as if the problem could not have occurred.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "launcher-headless: %s\nusage: launcher-headless --data-dir DIR [--api-base URL] [--ca-file FILE] "
               "[--credentials system|memory|memory:TOKEN|failing] [--updater-settings JSON] [--package-list FILE] "
               "[--fail-thread-start N]\n",
               problem.c_str());
  std::exit(2);
}

// Makes the nth thread start from now on fail, through the preloaded shim of tools/thread-fail-shim;
// false when the shim is not loaded.
bool arm_thread_start_failure(long nth) {
  // Looked up at run time, so the program links and runs without the shim; the symbol is then not
  // found and the result is null.
  const auto arm = reinterpret_cast<void (*)(long)>(::dlsym(RTLD_DEFAULT, "thread_fail_shim_arm"));
  if (arm == nullptr) return false;
  arm(nth);
  return true;
}

// A whole positive number; none for any other text.
std::optional<long> positive_number(const std::string& text) {
  long value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All of the text must be used up: "3x" stops at the "x" and is refused, as are "0", "-1", an
  // empty text and a number too large for long.
  if (problem != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

void read_credentials(const std::string& kind, Options& options) {
  if (kind == "system") {
    options.setup.credentials = access::system_credential_store();
  } else if (kind == "failing") {
    options.setup.credentials = std::make_shared<FailingCredentialStore>();
  } else if (kind == "memory" || kind.starts_with("memory:")) {
    options.setup.credentials = std::make_shared<access::MemoryCredentialStore>();
    // Skips the seven characters of "memory:", so "memory:abc" gives the token "abc". A bare
    // "memory:" gives an empty token, which still counts as given.
    if (kind != "memory") options.starting_token = kind.substr(7);
  } else {
    usage("unknown credential store " + kind);
  }
}

Options read_options(int argc, char** argv) {
  Options options;
  // The tests' default: a store in memory, never the user's.
  options.setup.credentials = std::make_shared<access::MemoryCredentialStore>();
  // Options come in pairs of name and value, hence the step of two. When an option is repeated,
  // the later value replaces the earlier one.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[i + 1];
    if (name == "--data-dir") {
      options.data_dir = value;
    } else if (name == "--api-base") {
      options.setup.catalog_api_base = value;
    } else if (name == "--ca-file") {
      options.setup.api_options.ca_file = value;
    } else if (name == "--credentials") {
      read_credentials(value, options);
    } else if (name == "--updater-settings") {
      // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
      // turns into a usage error.
      auto settings = nlohmann::json::parse(value, nullptr, false);
      if (settings.is_discarded()) usage("--updater-settings is not JSON");
      options.updater_settings = std::move(settings);
    } else if (name == "--fail-thread-start") {
      options.fail_thread_start = positive_number(value);
      if (!options.fail_thread_start) usage("--fail-thread-start needs a positive number");
    } else if (name == "--package-list") {
      std::ifstream in(value, std::ios::binary);
      if (!in) usage("cannot read " + value);
      options.package_list = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      usage("unknown option " + name);
    }
  }
  if (options.data_dir.empty()) usage("--data-dir is required");
  return options;
}

// Goes through the JSON library so that quotes and control characters in the text are escaped and
// the answer stays one valid line.
std::string protocol_error(std::string_view text) {
  return "{\"protocol-error\":" + nlohmann::json(std::string(text)).dump() + "}";
}

// Turns each input line into a control action or a command invocation. Answers may come later
// through the callback, which holds this object's address, so a Runner has to outlive every
// command it started.
class Runner {
 public:
  Runner(desktop::Shell shell, HeadlessPort& port) : shell_(std::move(shell)), port_(port) {}

  // On the main thread.
  void handle_line(const std::string& line) {
    // Checked on the raw text before parsing, so that nesting beyond the limit is refused before a
    // tree is built from it.
    if (!commands::json_depth_within(line, commands::max_argument_depth)) return write_line(protocol_error("too deep"));
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return write_line(protocol_error("not a JSON object"));
    // A message with a "control" member is taken as a control even if it has a "cmd" too, and it
    // gets no answer line when it succeeds.
    if (message.contains("control")) return control(message);
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return write_line(protocol_error("no string \"cmd\""));
    // Sent back as the JSON it came as, so a caller may use a number, a string or anything else;
    // without an id the answer carries null.
    const auto id = message.contains("id") ? message["id"].dump() : std::string("null");
    // The arguments are cut from the line as written instead of being printed again from the
    // parsed tree, so the dispatcher sees the caller's own text. Missing arguments become an empty
    // object.
    const auto args = raw_member(line, "args");
    desktop::Invocation invocation{cmd->get<std::string>(), args ? std::string(*args) : "{}",
                                   [this, id](bool resolved, std::string value) {
                                     write_line("{\"id\":" + id + (resolved ? ",\"ok\":" : ",\"err\":") + value + "}");
                                     // Lowered only after the answer is written, so the exit line,
                                     // which waits for a count of zero, comes after it.
                                     port_.command_answered();
                                   }};
    // Counted before the dispatch, because the answer may arrive before invoke_dispatch returns
    // and would otherwise lower a count not yet raised.
    port_.command_started();
    // Copied because the invocation is moved away on the next line, while the error answer still
    // needs the name.
    const auto name = invocation.name;
    if (!desktop::invoke_dispatch(shell_, std::move(invocation))) {
      write_line("{\"id\":" + id + ",\"err\":" + desktop::command_not_found(name) + "}");
      port_.command_answered();
    }
  }

  void close_requested() { desktop::on_window_event(shell_, desktop::WindowEvent::close_requested); }

  void input_ended() {
    // Comes before the close request, so that a dialog the request brings up is already taken as
    // closed instead of waiting for a line that cannot come.
    port_.end_input();
    close_requested();
  }

 private:
  void control(const nlohmann::json& message) {
    const auto& kind = message["control"];
    if (kind == "close") return close_requested();
    if (kind == "dialog-closed") return port_.close_dialog();
    if (kind == "sleep" && message.contains("ms") && message["ms"].is_number_unsigned()) {
      // Sleeps on the main thread on purpose of order: later input lines and other posted work
      // wait behind it in the queue.
      return std::this_thread::sleep_for(std::chrono::milliseconds(message["ms"].get<unsigned>()));
    }
    if (kind == "fail-emits" && message.contains("on") && message["on"].is_boolean()) {
      return port_.fail_emits(message["on"].get<bool>());
    }
    if (kind == "fail-thread-start" && message.contains("nth") && message["nth"].is_number_unsigned() &&
        message["nth"].get<long>() > 0) {
      if (!arm_thread_start_failure(message["nth"].get<long>())) write_line(protocol_error("no thread-start shim"));
      return;
    }
    write_line(protocol_error("unknown control"));
  }

  desktop::Shell shell_;
  HeadlessPort& port_;
};

// Standard input on a thread of its own; each line, and the end of input, goes to the main thread in
// order. False when the thread could not start.
bool read_input(Runner& runner, HeadlessPort& port) {
  return runtime::start_detached([&runner, &port] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.size() > max_line_bytes) {
        // The refusal goes through the queue as well, which keeps it in its place among the
        // answers to the lines around it.
        port.post_to_main([] { write_line(protocol_error("line too long")); });
        continue;
      }
      // The line is copied into the work, since the next getline overwrites the buffer, perhaps
      // before the main thread gets to it.
      port.post_to_main([&runner, line] { runner.handle_line(line); });
    }
    port.post_to_main([&runner] { runner.input_ended(); });
  });
}

}  // namespace
}  // namespace launcher::headless

int main(int argc, char** argv) {
  using namespace launcher;
  // Launches start this program again as the session's supervisor.
  session_supervisor::run_session_supervisor();
  // Read only after the supervisor call, since read_options ends the process on an argument it
  // does not know.
  auto options = headless::read_options(argc, argv);
  if (options.fail_thread_start && !headless::arm_thread_start_failure(*options.fail_thread_start)) {
    headless::usage("--fail-thread-start needs tools/thread-fail-shim preloaded");
  }
  // Declared in main so that the replacement list stays in force as long as the runner works:
  // port->run does not return.
  std::optional<emulator_install::testing::ScopedPackageList> package_list;
  if (options.package_list) package_list.emplace(*options.package_list);
  auto context = app_context::generated_context(app_context::EmbeddedAssets({}, {}, {}));
  // Configured plugins are dropped, so the updater has settings only when the command line gives
  // them.
  context.config.plugins.clear();
  if (options.updater_settings) context.config.plugins["updater"] = *options.updater_settings;
  auto port = std::make_shared<headless::HeadlessPort>(options.data_dir);
  const desktop::Shell shell{desktop::App::create(std::move(context), {argv, argv + argc}), port};
  // Set in a second step, because the shell is built with the port and the port needs the finished
  // shell for exit requests.
  port->set_shell(shell);
  shell.app->on_release_shell_resources([port] { port->release_shell_resources(); });

  if (auto set_up = desktop::setup_app(shell, options.setup); !set_up) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", set_up.error().c_str());
    std::fflush(stderr);
    // _Exit neither runs static destructors nor has to flush streams, hence the explicit flush
    // before it.
    std::_Exit(1);
  }
  if (options.starting_token) {
    auto& state = desktop::app_state(shell);
    if (!options.setup.credentials->set(state.catalog_access->account(), *options.starting_token)) std::_Exit(1);
  }
  // Static, because the detached input thread and the answer callbacks keep referring to it.
  static headless::Runner runner(shell, *port);
  if (!headless::read_input(runner, *port)) {
    std::fprintf(stderr, "launcher-headless: the thread that reads standard input could not start\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Lines may already be queued by now, but they are handled only once run starts, so no command
  // is answered before this line.
  headless::write_line("{\"ready\":true}");
  port->run();
}
