#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include "commands/command_args.hpp"
#include "commands/dispatch.hpp"

namespace launcher::desktop {
namespace {

// One script: the page must find both names before its first line runs.
constexpr std::string_view script = R"JS((() => {
  const handler = window.webkit.messageHandlers.launcherInvoke;
  const callbacks = new Map();
  let nextCallback = 1;
  const bridge = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve) => {
        resolve(handler.postMessage({ command: String(command), args: JSON.stringify(args === undefined ? {} : args) }));
      }).then((text) => {
        const answer = JSON.parse(text);
        if ("ok" in answer) return answer.ok;
        throw answer.err;
      });
    },
    registerCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, value) {
      const fn = callbacks.get(id);
      if (fn) fn(value);
    },
  });
  Object.defineProperty(window, "__LAUNCHER_BRIDGE__", { value: bridge });
  Object.defineProperty(window, "__LAUNCHER_SHELL__", { value: true });
})();
)JS";

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::string refusal(std::string_view text) { return bridge_answer(false, json_string(text)); }

void call_plugin(const Shell& shell, const PageCall& call, std::function<void(std::string)> answer) {
  auto args = commands::json_depth_within(call.args, commands::max_argument_depth)
                  ? nlohmann::json::parse(call.args, nullptr, false)
                  : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!args.is_object()) return answer(refusal("invalid args for command " + call.command + ": not a JSON object"));
  shell.app->plugins().invoke(
      {call.command, call.window, call.from_app_pages}, std::move(args), call.to_page,
      [answer = std::move(answer)](PluginReply reply) {
        if (!reply) return answer(refusal(reply.error()));
        answer(bridge_answer(true, reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      });
}

}  // namespace

std::string bridge_script() { return std::string(script); }

std::string callback_script(long long handler, std::string_view envelope_json) {
  return "window.__LAUNCHER_BRIDGE__ && window.__LAUNCHER_BRIDGE__.runCallback(" + std::to_string(handler) + ", " +
         std::string(envelope_json) + ");";
}

std::string bridge_answer(bool resolved, std::string_view json) {
  return std::string(resolved ? "{\"ok\":" : "{\"err\":") + std::string(json) + "}";
}

void route_call(const Shell& shell, const PageCall& call, std::function<void(std::string)> answer) {
  const auto route = shell.app->context().authority.authorize({call.command, call.window, call.from_app_pages});
  if (!route) return answer(refusal(route.error()));
  if (*route == app_context::CommandRoute::plugin) return call_plugin(shell, call, std::move(answer));
  Invocation invocation{call.command, call.args,
                        [answer](bool resolved, std::string json) { answer(bridge_answer(resolved, json)); }};
  if (!invoke_dispatch(shell, std::move(invocation))) answer(bridge_answer(false, command_not_found(call.command)));
}

}  // namespace launcher::desktop
