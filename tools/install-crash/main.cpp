// Runs one operation of the install module on a data directory, as the application would, and ends
// the process with SIGKILL when it reaches the named point:
//   install-crash <data directory> <point or -> install <job id> | uninstall <game id> | discard <job id> | start
// "start" is what the application does first: the recovery sweep, then interrupted jobs paused.
// Exit status 0 when the operation succeeded, 1 with the error on the standard error stream otherwise.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "install/install.hpp"
#include "install/install_internal.hpp"
#include "queue/download_store.hpp"

namespace {

std::string_view kill_point;

int report(const launcher::Result<void>& result) {
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().display().c_str());
  return 1;
}

launcher::Result<void> start(const launcher::LibraryStore& store, const std::filesystem::path& data) {
  const auto failures = launcher::install::recover_installations(store, data);
  if (!failures) return std::unexpected(failures.error());
  // A start that skipped anything is not the clean recovery every crash must allow.
  if (!failures->empty()) return std::unexpected(failures->front().error);
  return launcher::download_store::pause_running_downloads(store);
}

}  // namespace

namespace launcher::install::detail {

void crash_point(std::string_view name) {
  if (name == kill_point) ::kill(::getpid(), SIGKILL);
}

}  // namespace launcher::install::detail

int main(int argc, char** argv) {
  using namespace launcher;
  if (argc < 4) {
    std::fprintf(stderr, "usage: install-crash <data directory> <point or -> <operation> [id]\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  kill_point = argv[2];
  const std::string_view operation = argv[3];
  const std::string id = argc > 4 ? argv[4] : "";
  const LibraryStore store{data / "library.sqlite"};
  if (operation == "install") {
    const auto installed =
        install::install_job(store, data, id, download::JobControl::unstoppable(), download::open_event_channel());
    return report(installed ? Result<void>{} : std::unexpected(installed.error()));
  }
  if (operation == "uninstall") return report(install::uninstall_game(store, data, id));
  if (operation == "discard") return report(install::discard_uncommitted_install(store, data, id));
  if (operation == "start") return report(start(store, data));
  std::fprintf(stderr, "unknown operation\n");
  return 2;
}
