#include "os/pe_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace launcher::os {
namespace {

bool starts_with_mz(const std::filesystem::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // the start itself reports a program it cannot open
  char head[2] = {};
  const bool mz = ::read(fd, head, 2) == 2 && head[0] == 'M' && head[1] == 'Z';
  ::close(fd);
  return mz;
}

bool executable(const std::filesystem::path& file) { return ::access(file.c_str(), X_OK) == 0; }

// A name with a "/" is taken as it is; any other is looked up in PATH.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return executable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const auto folder = folders.substr(0, colon);
    const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (executable(candidate)) return candidate;
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ProcessCommand, std::string> through_pe_runner(ProcessCommand command) {
  if (!starts_with_mz(command.program)) return command;
  const char* setting = std::getenv("LAUNCHER_PE_RUNNER");
  if (setting && *setting == '\0') return std::unexpected("LAUNCHER_PE_RUNNER is set but empty");
  const std::string name = setting ? setting : "wine";
  const auto runner = find_program(name);
  if (!runner) {
    return std::unexpected(setting ? "the PE runner named by LAUNCHER_PE_RUNNER was not found: " + name
                                   : "no PE runner: LAUNCHER_PE_RUNNER is not set and wine is not on PATH");
  }
  command.arguments.insert(command.arguments.begin(), command.program.string());
  command.program = *runner;
  return command;
}

}  // namespace launcher::os
