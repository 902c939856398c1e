#include "os/wine_prefix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::os {
namespace {

namespace fs = std::filesystem;

// A variable as the command's program will see it: the command's own setting, else ours; empty is unset.
std::optional<std::string> variable_for(const ProcessCommand& command, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, setting] : command.environment) {
    if (key == name) value = setting;  // the last setting of a name is the one the program gets
  }
  if (!value) {
    if (const char* inherited = std::getenv(std::string(name).c_str())) value = inherited;
  }
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<fs::path> prefix_of(const ProcessCommand& command) {
  if (auto prefix = variable_for(command, "WINEPREFIX")) return fs::path(*prefix);
  if (auto home = variable_for(command, "HOME")) return fs::path(*home) / ".wine";
  return std::nullopt;
}

// Debian's Wine keeps its servers' folders in a folder of TMPDIR whose name it writes into the prefix's
// file "wineserver"; a name that is not one plain folder name is none.
std::optional<std::string> recorded_server_root(const fs::path& prefix) {
  auto file = managed_path::open_regular_file(prefix / "wineserver", false);
  if (!file) return std::nullopt;
  constexpr std::size_t longest = 255;
  auto text = read_up_to(file->fd(), longest + 1);
  if (!text) return std::nullopt;
  std::string name = *text;
  if (name.ends_with('\n')) name.pop_back();
  if (name.empty() || name.size() > longest || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// Wine names its server's folder after the prefix's device and inode, below /tmp/.wine-<uid>, or, in
// Debian's Wine, below the folder the prefix records.
std::vector<fs::path> server_folders(const ProcessCommand& command, const fs::path& prefix) {
  struct stat entry {};
  if (::stat(prefix.c_str(), &entry) != 0) return {};
  char name[64];
  std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(entry.st_dev),
                static_cast<unsigned long long>(entry.st_ino));
  std::vector<fs::path> folders{fs::path("/tmp/.wine-" + std::to_string(::getuid())) / name};
  if (auto root = recorded_server_root(prefix)) {
    folders.push_back(fs::path(variable_for(command, "TMPDIR").value_or("/tmp")) / *root / name);
  }
  return folders;
}

// A running server holds a write lock on the file "lock" of its folder (an fcntl lock, Wine's own
// protocol); asking who holds it takes nothing, and this process holds no lock there to lose by closing.
bool server_holds_lock(const fs::path& folder) {
  const managed_path::OpenFile lock(::open((folder / "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (lock.fd() < 0) return false;
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  return ::fcntl(lock.fd(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
}

std::unexpected<LauncherError> prefix_failed() {
  return fail(codes::PE_RUNNER_FAILED,
              "O Wine não conseguiu preparar sua pasta de configuração (WINEPREFIX, ou ~/.wine quando não definida). "
              "Execute \"wineboot --init\" num terminal para ver o motivo.");
}

std::unexpected<LauncherError> prefix_too_slow(std::chrono::seconds limit) {
  return fail(codes::PE_RUNNER_FAILED,
              "O Wine não terminou de preparar sua pasta de configuração (WINEPREFIX, ou ~/.wine quando não definida) "
              "em " +
                  std::to_string(limit.count()) +
                  " segundos. Tente de novo; se persistir, execute \"wineboot --init\" num terminal para ver o "
                  "motivo.");
}

}  // namespace

bool wine_server_running(const ProcessCommand& command) {
  const auto prefix = prefix_of(command);
  if (!prefix) return false;
  for (const auto& folder : server_folders(command, *prefix)) {
    if (server_holds_lock(folder)) return true;
  }
  return false;
}

// `wineboot --init` makes or updates the prefix and starts Wine's server and services, which the program
// then finds running; they are started here with nowhere to write, so they never hold its output.
Result<void> prepare_wine_prefix(const fs::path& wine, const ProcessCommand& command, std::chrono::seconds limit) {
  if (wine_server_running(command)) return {};
  ProcessCommand boot;
  boot.program = wine;
  boot.arguments = {"wineboot", "--init"};
  boot.environment = command.environment;
  boot.input = boot.output = boot.error = Stdio::null;
  boot.new_session = true;  // its own process group, ended whole when it hangs
  auto process = Process::spawn(boot);
  if (!process) return prefix_failed();
  const auto status = process->wait(runtime::StopSignal{}, runtime::Clock::now() + limit);
  if (!status || !*status) {
    (void)process->kill_group();
    return status ? prefix_too_slow(limit) : prefix_failed();
  }
  if ((*status)->code != 0) return prefix_failed();
  return {};
}

}  // namespace launcher::os
