#pragma once
// The command handler: matches the page's command names, takes each command's arguments and runs its
// body, one thread per command, answering every call exactly once.
#include <functional>
#include <string>
#include <string_view>

#include "state/shell_port.hpp"

namespace launcher::desktop {

struct Invocation {
  std::string name;
  std::string args;  // the JSON text of the arguments, as the page sent it
  // Called once: true with the answer's JSON text, or false with the rejection's JSON text.
  std::function<void(bool resolved, std::string json)> answer;
};

// False, answering nothing, when the name is no command: the shell then rejects the call with
// `command_not_found`.
bool invoke_dispatch(const Shell& shell, Invocation invocation);

// "Command <name> not found" as a JSON string.
std::string command_not_found(std::string_view name);

}  // namespace launcher::desktop
