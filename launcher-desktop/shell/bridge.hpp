#pragma once
// The page's side of the shell: the script that gives every page the bridge object and the marker
// before the page's own script runs, and the access rule applied to each call that arrives through it.
#include <functional>
#include <string>
#include <string_view>

#include "state/shell_port.hpp"

namespace launcher::desktop {

// The name of the script message handler that carries the bridge's calls, and of the script world
// where it exists: the page's own world, and every frame, have no handler to call.
inline constexpr char bridge_handler_name[] = "launcherInvoke";
inline constexpr char bridge_world_name[] = "launcher-bridge";
// Calls carry at most this much argument text; the page's largest real call is far smaller.
inline constexpr std::size_t max_call_bytes = 4 * 1024 * 1024;

// The document-start script of the top frame's main world: window.__LAUNCHER_BRIDGE__ (invoke and the
// callback registry) and window.__LAUNCHER_SHELL__, read-only.
std::string bridge_script();
// The document-start script of the top frame's bridge world: it alone reaches the handler, and takes
// the page's calls over a channel it hands to `bridge_script` once.
std::string bridge_world_script();

// The script that hands `envelope_json` to the page's callback `handler`.
std::string callback_script(long long handler, std::string_view envelope_json);

struct PageCall {
  std::string command;
  std::string args;    // JSON text, as the page wrote it
  std::string window;  // label of the window whose page called
  bool from_app_pages = false;
  PageCallback to_page;  // the calling page's callbacks, for the channels a plugin command is given
};

// The answer's JSON text for the page's promise: {"ok":value} resolves it, {"err":value} rejects it.
std::string bridge_answer(bool resolved, std::string_view json);

// Applies the access rule and runs the call: the application's commands go to the dispatcher, the
// granted plugin commands to their plugin; everything else is refused with the page's refusal text.
// `answer` gets `bridge_answer` text exactly once, on any thread.
void route_call(const Shell& shell, const PageCall& call, std::function<void(std::string)> answer);

}  // namespace launcher::desktop
