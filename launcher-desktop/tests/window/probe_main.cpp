// launcher-probe: a test build of the launcher, never installed. The same start-up and shell (and the
// same supervisor role for its sessions), with a memory credential store, the catalog API, CA and
// emulator package list from the environment, and a script of the test's own in every page. What the script posts to
// the handler "probe" is one JSON text: {"emit": name, "payload": value} makes the shell emit that event to the page
// and prints {"emitted": name, "ok": bool}; anything else is printed as it came, one line on standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emulators/packages/emulator_install_internal.hpp"
#include "sessions/session_supervisor.hpp"
#include "start/start.hpp"

namespace {

void print_line(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void on_probe_message(launcher::desktop::ShellPort& shell, const std::string& text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("emit")) return print_line(text);
  const auto emitted =
      shell.emit(message["emit"].get<std::string>(), message.value("payload", nlohmann::json()).dump());
  nlohmann::json report = {{"emitted", message["emit"]}, {"ok", emitted.has_value()}};
  if (!emitted) report["error"] = emitted.error();
  print_line(report.dump());
}

// The JSON array in the file LAUNCHER_PROBE_PACKAGE_LIST names, in place of the compiled-in list.
std::optional<launcher::emulator_install::testing::ScopedPackageList> package_list() {
  const char* file = std::getenv("LAUNCHER_PROBE_PACKAGE_LIST");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return std::make_optional<launcher::emulator_install::testing::ScopedPackageList>(text.str());
}

}  // namespace

int main(int argc, char** argv) {
  // Its sessions start this program again as their supervisor.
  launcher::session_supervisor::run_session_supervisor();
  const auto packages = package_list();
  launcher::desktop::RunOptions options;
  options.setup.credentials = std::make_shared<launcher::access::MemoryCredentialStore>();
  if (const char* base = std::getenv("LAUNCHER_PROBE_API_BASE")) options.setup.catalog_api_base = base;
  if (const char* ca = std::getenv("LAUNCHER_PROBE_CA_FILE")) options.setup.api_options.ca_file = ca;
  if (const char* script = std::getenv("LAUNCHER_PROBE_SCRIPT")) {
    std::stringstream text;
    text << std::ifstream(script).rdbuf();
    options.probe.script = text.str();
    options.probe.on_message = on_probe_message;
  }
  launcher::desktop::run(argc, argv, options);
}
