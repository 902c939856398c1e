// launcher-probe: a test build of the launcher, never installed. The same start-up and shell, with a
// memory credential store, the catalog API and CA from the environment, and a script of the test's own
// in every page. What the script posts to the handler "probe" is one JSON text: {"emit": name,
// "payload": value} makes the shell emit that event to the page and prints {"emitted": name, "ok": bool};
// anything else is printed as it came, one line on standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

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

}  // namespace

int main(int argc, char** argv) {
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
