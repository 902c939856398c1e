// The page and the shell: the bridge's answers and refusals under the access rule, events, the page's
// content policy, frames that find no bridge, and WebKit's sandbox around the web process.
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

// The steps run in order, since each call is awaited before the next. The pause after entering
// full screen gives the window time to change before is_fullscreen asks. The pause after the first
// emit lets the event arrive before unlisten, so payload n = 1 is expected and n = 2 is not. The
// navigation comes last because a page that really left would end the script, and "done" would not
// be printed.
constexpr std::string_view probe_script = R"JS(
  window.addEventListener("DOMContentLoaded", async () => {
    print({ marker: window.__LAUNCHER_SHELL__ });
    await call("catalog_state", {});
    await call("nope", {});
    await call("plugin:window|close", {});
    await call("plugin:event|emit", { event: "probe-event" });
    await call("plugin:dialog|message", { message: "x" });
    await call("plugin:updater|check", {});
    await call("plugin:window|set_fullscreen", { value: "yes" });
    await call("plugin:window|set_fullscreen", { value: true });
    await pause(1000);
    await call("plugin:window|is_fullscreen", {});
    await call("plugin:window|set_fullscreen", { value: false });
    await call("plugin:window|set_theme", { value: "dark" });
    await call("plugin:window|set_theme", { value: null });
    const handler = bridge.registerCallback((envelope) => print({ delivered: envelope }));
    const eventId = await bridge.invoke("plugin:event|listen", { event: "probe-event", target: { kind: "Any" }, handler });
    print({ listening: eventId });
    print({ emit: "probe-event", payload: { n: 1 } });
    await pause(500);
    await call("plugin:event|unlisten", { event: "probe-event", eventId });
    print({ emit: "probe-event", payload: { n: 2 } });
    print({ emit: "no spaces", payload: null });
    await pause(500);
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.appendChild(inline);
    print({ inlineRan: window.__inlineRan === true });
    location.href = "http://127.0.0.1:9/elsewhere";
    await pause(1000);
    print({ done: location.href });
  });
)JS";

// The page does all the work in one run; the test waits for the script's last line, stops the
// probe and then sorts the printed lines by their keys.
TEST_F(LauncherWindow, BridgeAnswersRefusesAndDeliversEventsUnderTheAccessRule) {
  const auto script = write_script(probe_script_of(probe_script));
  auto probe = start(LAUNCHER_PROBE, 1, {}, {{"LAUNCHER_PROBE_SCRIPT", script.string()}});
  // "done" is the last thing the script prints, so once it is in the output the answers before it
  // are there too. On a timeout both outputs are shown.
  ASSERT_TRUE(wait_until([&] { return read_file(out(1)).find("\"done\"") != std::string::npos; }))
      << read_file(out(1)) << read_file(err(1));
  screenshot("probe");
  terminate_and_expect_zero(probe);

  std::map<std::string, nlohmann::json> answers;
  std::vector<nlohmann::json> delivered, emitted;
  nlohmann::json done, inline_ran, marker;
  for (auto& line : json_lines(1)) {
    if (line.contains("name")) {
      const auto name = line["name"].get<std::string>();
      // The first answer to a command is kept under its plain name and a later one under "#2",
      // where a third replaces the second. set_fullscreen is called three times, with "yes", true
      // and false: the plain name holds the answer to "yes", and "#2" ends up with the answer to
      // false.
      answers[answers.contains(name) ? name + "#2" : name] = line;
    }
    if (line.contains("delivered")) delivered.push_back(line["delivered"]);
    // The page's own {"emit": ...} lines are taken by the probe and do not reach the output; what
    // appears in their place is its report with "emitted" and "ok".
    if (line.contains("emitted")) emitted.push_back(line);
    if (line.contains("done")) done = line["done"];
    if (line.contains("inlineRan")) inline_ran = line["inlineRan"];
    if (line.contains("marker")) marker = line["marker"];
  }
  EXPECT_EQ(marker, true);
  EXPECT_TRUE(answers["catalog_state"].contains("ok")) << answers["catalog_state"];
  // An unknown command and a known but forbidden one are refused with different texts, so these
  // checks also tell which of the two reasons applied.
  EXPECT_EQ(answers["nope"]["err"], "Command nope not found");
  EXPECT_EQ(answers["plugin:window|close"]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(answers["plugin:event|emit"]["err"], "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(answers["plugin:dialog|message"]["err"], "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ(answers["plugin:updater|check"]["err"], "Command plugin:updater|check not allowed by ACL");
  // The text "yes" is no boolean, so the call is refused with a message; only its type is checked,
  // not its wording.
  EXPECT_TRUE(answers["plugin:window|set_fullscreen"]["err"].is_string());
  EXPECT_EQ(answers["plugin:window|set_fullscreen#2"]["ok"], nullptr);
  // Asked between the calls with true and false, so the answer reflects the window after it went
  // full screen.
  EXPECT_EQ(answers["plugin:window|is_fullscreen"]["ok"], true);
  EXPECT_EQ(answers["plugin:window|set_theme"]["ok"], nullptr);
  EXPECT_EQ(answers["plugin:event|unlisten"]["ok"], nullptr);

  // Delivered once, in its envelope, while subscribed; nothing after unlisten; a bad name is refused.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["event"], "probe-event");
  EXPECT_TRUE(delivered[0]["id"].is_number_integer());
  EXPECT_EQ(delivered[0]["payload"], nlohmann::json({{"n", 1}}));
  // The script asks for three events: "probe-event" twice and "no spaces" once. The second is
  // reported too although nobody listens any more, and the third, at index 2, is the refused name.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2]["ok"], false);

  // The policy header refuses inline scripts, and the page never leaves the application's scheme.
  EXPECT_EQ(inline_ran, false);
  // The script tried to go to another address and waited a second; that it still runs and reads
  // its first address shows the navigation did not happen.
  EXPECT_EQ(done, "launcher://localhost/index.html");
}

// Tries the two ways around the bridge: the message handler of a frame the page made, and a fetch
// to another origin. The violation listener is set before the fetch so that the event cannot be
// missed, and the race with a three-second pause prints null instead of waiting forever. The line
// with "fetch" comes last and serves as the end mark.
constexpr std::string_view frame_script = R"JS(
  window.addEventListener("DOMContentLoaded", async () => {
    // Its window exists as soon as the frame is in the page, whether or not its document loads.
    const frame = document.createElement("iframe");
    frame.srcdoc = "<p>a frame of the page</p>";
    document.body.appendChild(frame);
    try {
      const handler = frame.contentWindow.webkit.messageHandlers.launcherInvoke;
      print({ frame: "answered", text: await handler.postMessage({ command: "catalog_state", args: "{}" }) });
    } catch (error) {
      print({ frame: "refused", error: String(error) });
    }
    print({ frameBridge: frame.contentWindow.__LAUNCHER_BRIDGE__ !== undefined,
             pageHandler: window.webkit.messageHandlers.launcherInvoke !== undefined });
    await call("catalog_state", {});

    const violation = new Promise((resolve) => document.addEventListener("securitypolicyviolation",
      (event) => resolve({ blocked: event.blockedURI, directive: event.effectiveDirective }), { once: true }));
    const fetched = await fetch("http://ipc.localhost/").then(() => "reached", () => "failed");
    print({ fetch: fetched, violation: await Promise.race([violation, pause(3000).then(() => null)]) });
  });
)JS";

// Only the page's own top frame reaches the shell, and only through its bridge: a frame the page makes
// finds no handler to call, and the page cannot connect to the IPC origin of other shells. The web
// process runs in WebKit's sandbox where this machine can make one; where it cannot (here: inside a user
// namespace that may make no other), the window starts all the same, unsandboxed.
TEST_F(LauncherWindow, OnlyTheTopFrameReachesTheShellAndTheWebProcessIsSandboxedWhereItCanBe) {
  const auto script = write_script(probe_script_of(frame_script));
  // Merges the keys of the printed objects into one map, a later line replacing an earlier one
  // with the same key. That works here because the script makes a single call(), so "ok" can only
  // be the answer to catalog_state.
  const auto lines_of = [&](int n) {
    std::map<std::string, nlohmann::json> found;
    for (auto& line : json_lines(n)) {
      for (auto& [key, value] : line.items()) found[key] = value;
    }
    return found;
  };
  auto probe = start(LAUNCHER_PROBE, 1, {}, {{"LAUNCHER_PROBE_SCRIPT", script.string()}});
  ASSERT_TRUE(wait_until([&] { return lines_of(1).contains("fetch"); })) << read_file(out(1)) << read_file(err(1));
  // Read while the probe still runs: the namespaces are looked up in /proc, where the entries
  // vanish with their processes.
  const auto sandbox = web_process_sandbox(probe.id());
  terminate_and_expect_zero(probe);

  auto lines = lines_of(1);
  EXPECT_EQ(lines["frame"], "refused") << lines["text"];
  EXPECT_EQ(lines["frameBridge"], false);
  // Even the top frame no longer sees the raw handler under this name, so the page has to go
  // through the bridge.
  EXPECT_EQ(lines["pageHandler"], false);
  EXPECT_TRUE(lines["ok"].is_object()) << read_file(out(1));  // the page's own bridge still answers
  EXPECT_EQ(lines["fetch"], "failed");
  // A failed fetch alone could also mean that nothing listens at that address; the violation event
  // shows that the content policy stopped it, and by which directive.
  EXPECT_EQ(lines["violation"], nlohmann::json({{"blocked", "http://ipc.localhost/"}, {"directive", "connect-src"}}));

  const bool allowed = machine_allows_web_sandbox();
  std::printf("web process sandbox: %s (bubblewrap %s here)\n", sandbox.c_str(), allowed ? "usable" : "unusable");
  RecordProperty("web_process_sandbox", sandbox);
  EXPECT_EQ(sandbox, allowed ? "on" : "off");
  // The notice must be there exactly when the sandbox cannot be had, so its presence is compared
  // with the opposite of `allowed`.
  EXPECT_EQ(read_file(err(1)).find(without_web_sandbox) != std::string::npos, !allowed) << read_file(err(1));
  // The second half needs a machine where bubblewrap works, since it uses bubblewrap itself to
  // build the confined surroundings.
  if (!allowed) return;

  // The same start where bubblewrap cannot make namespaces: an unprivileged user in a user namespace
  // that may create no other.
  auto confined = start("bwrap", 2,
                        {"--dev-bind", "/", "/", "--unshare-user", "--disable-userns", "--uid", "1000", "--gid", "1000",
                         "--", LAUNCHER_PROBE},
                        {{"LAUNCHER_PROBE_SCRIPT", script.string()}});
  ASSERT_TRUE(wait_until([&] { return lines_of(2).contains("fetch"); })) << read_file(out(2)) << read_file(err(2));
  // The started process is bwrap, so the launcher has to be looked up below it. The system cuts
  // process names to 15 characters, hence the same cut on the file name.
  const auto launchers = descendants_named(confined.id(), fs::path(LAUNCHER_PROBE).filename().string().substr(0, 15));
  ASSERT_EQ(launchers.size(), 1u);
  // Measured from the launcher, not from bwrap, so that only what WebKit adds around its web
  // process counts.
  const auto confined_sandbox = web_process_sandbox(launchers[0]);
  std::printf("web process sandbox where bubblewrap cannot make namespaces: %s\n", confined_sandbox.c_str());
  EXPECT_EQ(confined_sandbox, "off");
  EXPECT_TRUE(lines_of(2)["ok"].is_object()) << read_file(out(2));
  EXPECT_NE(read_file(err(2)).find(std::string(without_web_sandbox) +
                                   "bubblewrap cannot make the web process's namespaces here\n"),
            std::string::npos)
      << read_file(err(2));
  ::kill(launchers[0], SIGTERM);
  // The signal went to the launcher itself; bwrap then ends with its child's exit status, so code
  // 0 here is the launcher's orderly end.
  const auto status = wait_exit(confined);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(2));
}
}  // namespace
}  // namespace launcher::desktop::window_test
