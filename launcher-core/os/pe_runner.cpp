/*
 * Puts a PE runner in front of a command whose program begins with "MZ" and hands any other
 * command back unchanged. through_pe_runner tests the program, gets a runner from find_pe_runner
 * and, when that runner is Wine, has the prefix prepared before it rewrites the command. The
 * environment is read afresh on each search, so a changed setting takes effect at the next call.
 */
#include "os/pe_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "os/wine_prefix.hpp"

namespace launcher::os {
namespace {

// A regular file we may execute: a folder, even one we may enter, is no program.
bool executable(const std::filesystem::path& file) {
  struct stat entry {};
  return ::stat(file.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// A name with a "/" is taken as it is; any other is looked up in PATH's absolute folders.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return executable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    // With PATH "/usr/bin::bin" the rounds yield "/usr/bin", "" and "bin"; the last two are
    // skipped because they do not start with "/".
    const auto colon = folders.find(':');
    const auto folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (!folder.starts_with('/')) continue;
    const auto candidate = std::filesystem::path(folder) / name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

// Only the last path component counts, so "/opt/x/wine64" is Wine, while a wrapper under another
// name gets no prefix preparation.
bool is_wine(const std::filesystem::path& runner) {
  const auto name = runner.filename();
  return name == "wine" || name == "wine64";
}

}  // namespace

bool is_windows_program(const std::filesystem::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[2] = {};
  // A file shorter than two bytes gives a short read and so counts as no Windows program.
  const bool mz = ::read(fd, head, 2) == 2 && head[0] == 'M' && head[1] == 'Z';
  ::close(fd);
  return mz;
}

Result<std::filesystem::path> find_pe_runner() {
  const char* setting = std::getenv("LAUNCHER_PE_RUNNER");
  if (setting == nullptr) {
    if (auto wine = find_program("wine")) return *wine;
    return fail(codes::PE_RUNNER_MISSING,
                "Falta o Wine, o programa que executa as versões para Windows dos emuladores. Instale o pacote "
                "wine do Debian (sudo apt install wine) ou indique em LAUNCHER_PE_RUNNER o programa que deve "
                "executá-las.");
  }
  // An empty setting is an error, not the same as an unset one: there is no falling back to wine
  // here.
  if (auto runner = *setting == '\0' ? std::nullopt : find_program(setting)) return *runner;
  return fail(codes::PE_RUNNER_MISSING,
              "LAUNCHER_PE_RUNNER não indica um programa existente para executar as versões para Windows dos "
              "emuladores. Corrija essa configuração ou remova-a e instale o pacote wine do Debian (sudo apt "
              "install wine).");
}

Result<ProcessCommand> through_pe_runner(ProcessCommand command) {
  if (!is_windows_program(command.program)) return command;
  auto runner = find_pe_runner();
  if (!runner) return std::unexpected(runner.error());
  if (is_wine(*runner)) {
    if (auto prepared = prepare_wine_prefix(*runner, command); !prepared) return std::unexpected(prepared.error());
  }
  // The program must become the first argument before it is overwritten: "a.exe" with "-f" turns
  // into the runner with "a.exe" and "-f".
  command.arguments.insert(command.arguments.begin(), command.program.string());
  command.program = std::move(*runner);
  return command;
}

}  // namespace launcher::os
