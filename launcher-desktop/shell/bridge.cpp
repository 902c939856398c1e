/*
 * Carries the page's calls to the application and the results back as JSON text. `invoke` numbers
 * a call and sends it over the channel, the bridge's world posts it to the shell, and `route_call`
 * picks the dispatcher or a plugin. The answer returns the same way, is matched to its promise by
 * number, and its "ok" or "err" key settles that promise. Events and plugin channels take another
 * path: `callback_script` runs a callback that the page registered earlier.
 */
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include "commands/command_args.hpp"
#include "commands/dispatch.hpp"

namespace launcher::desktop {
namespace {

// The page's world: both names exist before the page's first line runs. Calls travel to the bridge's
// own world over a channel whose other end that world hands over once, before the page's script runs;
// until then they wait.
constexpr std::string_view script = R"JS((() => {
  const answers = new Map();
  const waiting = [];
  let port = null;
  let nextCall = 1;
  const send = (call) => (port ? port.postMessage(call) : waiting.push(call));
  const receivePort = (event) => {
    if (event.source !== window || event.data !== "launcher-bridge" || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    window.removeEventListener("message", receivePort, true);
    port = event.ports[0];
    port.onmessage = ({ data }) => {
      const call = answers.get(data.id);
      answers.delete(data.id);
      if (!call) return;
      if ("text" in data) call.resolve(data.text);
      else call.reject(new Error(data.failure));
    };
    waiting.splice(0).forEach(send);
  };
  window.addEventListener("message", receivePort, true);
  const callbacks = new Map();
  let nextCallback = 1;
  const bridge = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const call = { id: nextCall++, command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
        answers.set(call.id, { resolve, reject });
        send(call);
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

// The bridge's world, in the top frame only: the one place where the handler exists. It passes each
// call from the page's world to the shell and the answer back.
constexpr std::string_view world_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.launcherInvoke;
  const channel = new MessageChannel();
  channel.port1.onmessage = ({ data }) => {
    // A call the handler refuses fails in the page too, rather than waiting for ever.
    handler.postMessage({ command: data.command, args: data.args }).then(
      (text) => channel.port1.postMessage({ id: data.id, text }),
      (failure) => channel.port1.postMessage({ id: data.id, failure: String(failure) }));
  };
  window.postMessage("launcher-bridge", "*", [channel.port2]);
})();
)JS";

// Quotes and escapes plain text as a JSON string, so that it can stand as a value inside an
// answer.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Wraps plain text as a rejection: `no` becomes {"err":"no"}, and the page's promise rejects with
// that string.
std::string refusal(std::string_view text) { return bridge_answer(false, json_string(text)); }

// Runs a granted plugin command. The plugin takes parsed arguments, whereas the dispatcher gets
// the page's text unparsed.
void call_plugin(const Shell& shell, const PageCall& call, std::function<void(std::string)> answer) {
  // The depth is tested on the text, before the parser builds nested values from it. Text that is
  // too deep becomes a discarded value, which is also what the parser returns for malformed JSON
  // with exceptions off, so one test below refuses both, along with arrays and plain values.
  auto args = commands::json_depth_within(call.args, commands::max_argument_depth)
                  ? nlohmann::json::parse(call.args, nullptr, false)
                  : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!args.is_object()) return answer(refusal("invalid args for command " + call.command + ": not a JSON object"));
  shell.app->plugins().invoke(
      {call.command, call.window, call.from_app_pages}, std::move(args), call.to_page,
      [answer = std::move(answer)](PluginReply reply) {
        if (!reply) return answer(refusal(reply.error()));
        // The `replace` handler puts a replacement character where a string holds invalid UTF-8;
        // the default handler would throw from inside the plugin's callback.
        answer(bridge_answer(true, reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      });
}

}  // namespace

std::string bridge_script() { return std::string(script); }

std::string bridge_world_script() { return std::string(world_script); }

// The envelope is pasted into the script as a JavaScript literal, so it must be complete JSON.
// Handler 7 with {"a":1} ends in runCallback(7, {"a":1}). The leading test makes the script do
// nothing in a document that has no bridge.
std::string callback_script(long long handler, std::string_view envelope_json) {
  return "window.__LAUNCHER_BRIDGE__ && window.__LAUNCHER_BRIDGE__.runCallback(" + std::to_string(handler) + ", " +
         std::string(envelope_json) + ");";
}

// `json` is inserted without quoting, so the caller passes JSON text: true with `3` gives
// {"ok":3}.
std::string bridge_answer(bool resolved, std::string_view json) {
  return std::string(resolved ? "{\"ok\":" : "{\"err\":") + std::string(json) + "}";
}

void route_call(const Shell& shell, const PageCall& call, std::function<void(std::string)> answer) {
  // The access rule comes before any look at the arguments, so a refused call has nothing parsed.
  const auto route = shell.app->context().authority.authorize({call.command, call.window, call.from_app_pages});
  if (!route) return answer(refusal(route.error()));
  if (*route == app_context::CommandRoute::plugin) return call_plugin(shell, call, std::move(answer));
  // `answer` is copied into the invocation because it is needed again below, when the dispatcher
  // reports that it did not take the command.
  Invocation invocation{call.command, call.args,
                        [answer](bool resolved, std::string json) { answer(bridge_answer(resolved, json)); }};
  if (!invoke_dispatch(shell, std::move(invocation))) answer(bridge_answer(false, command_not_found(call.command)));
}

}  // namespace launcher::desktop
