// The launcher in a real window: run by ctest under xvfb-run, with openbox as the window manager,
// xdotool for the user's actions and ImageMagick for screenshots (kept in LAUNCHER_ARTIFACTS).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "headless_child.hpp"
#include "os/process.hpp"
#include "package_fixture.hpp"
#include "support/file_modes.hpp"
#include "support/install_fixture.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_folder.hpp"
#include "test_server/server.hpp"

namespace launcher::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Standard output of a shell command, without the last line feed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = 60s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::optional<os::ExitStatus> wait_exit(os::Process& process, std::chrono::seconds limit = 60s) {
  return process.wait(runtime::StopSignal{}, runtime::Clock::now() + limit).value();
}

// The processes below `pid` whose name, as the system shows it (15 characters at most), is `name`.
std::vector<int> descendants_named(int pid, std::string_view name) {
  std::map<int, std::pair<int, std::string>> processes;  // pid: parent, name
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto stat = read_file(entry.path() / "stat");
    const auto open = stat.find(" ("), close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    const int parent = std::atoi(stat.c_str() + close + 4);  // after ") " and the one-letter state
    processes[std::atoi(stat.c_str())] = {parent, stat.substr(open + 2, close - open - 2)};
  }
  std::vector<int> found;
  for (const auto& [id, process] : processes) {
    for (int up = process.first; up > 1 && processes.contains(up); up = processes[up].first) {
      if (up != pid) continue;
      if (process.second == name) found.push_back(id);
      break;
    }
  }
  return found;
}

// "on" when every web process below `pid` runs in PID and network namespaces of its own (WebKit's
// sandbox), "off" when none does; empty when there is no web process, or both kinds.
std::string web_process_sandbox(int pid) {
  const auto namespace_of = [](int process, const char* kind) {
    return fs::read_symlink(fs::path("/proc") / std::to_string(process) / "ns" / kind).string();
  };
  std::set<std::string> states;
  for (const int web : descendants_named(pid, "WebKitWebProces")) {
    const bool own =
        namespace_of(web, "pid") != namespace_of(pid, "pid") && namespace_of(web, "net") != namespace_of(pid, "net");
    states.insert(own ? "on" : "off");
  }
  return states.size() == 1 ? *states.begin() : "";
}

// What WebKit's sandbox needs of the machine: bubblewrap making the web process's namespaces, and the
// D-Bus proxy.
bool machine_allows_web_sandbox() {
  return std::system(
             "bwrap --ro-bind / / --unshare-pid --unshare-ipc --unshare-uts --unshare-net -- /bin/true "
             ">/dev/null 2>&1") == 0 &&
         ::access("/usr/bin/xdg-dbus-proxy", X_OK) == 0;
}

// The window manager for the whole run; every test's windows appear under it.
class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    os::ProcessCommand command;
    command.program = "openbox";
    command.output = command.error = os::Stdio::null;
    process_.emplace(os::Process::spawn(command).value());
    std::this_thread::sleep_for(1s);
  }
  void TearDown() override { process_.reset(); }

 private:
  std::optional<os::Process> process_;
};

const auto* const window_manager = ::testing::AddGlobalTestEnvironment(new WindowManager);

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "runtime");
    ::chmod((root_ / "runtime").c_str(), 0700);
    fs::create_directories(data_home());
  }
  // WebKit's helper processes may still write to the cache for a moment after the launcher has ended.
  void TearDown() override {
    EXPECT_TRUE(wait_until([&] {
      std::error_code error;
      fs::remove_all(root_, error);
      return !error;
    }));
  }

  fs::path data_home() const { return root_ / "data"; }
  fs::path cache_home() const { return root_ / "cache"; }
  fs::path data_dir() const { return data_home() / "br.com.korvane.launcher"; }
  fs::path out(int n) const { return root_ / ("out" + std::to_string(n)); }
  fs::path err(int n) const { return root_ / ("err" + std::to_string(n)); }

  // Start number `n` of `program`, with this test's own runtime, data and cache folders unless
  // `environment` names others.
  os::Process start(const std::string& program, int n, const std::vector<std::string>& args = {},
                    std::vector<std::pair<std::string, std::string>> environment = {}) {
    std::string command = "exec '" + program + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " > '" + out(n).string() + "' 2> '" + err(n).string() + "'";
    environment.insert(environment.begin(), {{"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                                             {"XDG_DATA_HOME", data_home().string()},
                                             {"XDG_CACHE_HOME", cache_home().string()}});
    os::ProcessCommand shell;
    shell.program = "/bin/sh";
    shell.arguments = {"-c", command};
    shell.environment = std::move(environment);
    return os::Process::spawn(shell).value();
  }

  // The X window of a process, once it is mapped.
  std::string window_of(const os::Process& process) {
    std::string window;
    wait_until([&] {
      window =
          output_of("xdotool search --onlyvisible --pid " + std::to_string(process.id()) + " 2>/dev/null | head -1");
      return !window.empty();
    });
    return window;
  }

  void screenshot(const std::string& name) {
    const fs::path folder = LAUNCHER_ARTIFACTS;
    fs::create_directories(folder);
    const auto file = folder / (name + ".png");
    output_of("import -window root '" + file.string() + "'");
    // A blank screen has one colour; the page has many.
    const auto colours = output_of("identify -format %k '" + file.string() + "'");
    EXPECT_GT(std::atoi(colours.c_str()), 16) << file;
  }

  // Lines of standard output of start `n` that are JSON objects.
  std::vector<nlohmann::json> json_lines(int n) {
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_file(out(n)));
    for (std::string line; std::getline(text, line);) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_object()) lines.push_back(std::move(value));
    }
    return lines;
  }

  fs::path write_script(std::string_view text) {
    const auto script = root_ / "probe.js";
    std::ofstream(script) << text;
    return script;
  }

  // Where the fake emulator's window writes "open", then "closed politely" when asked to close.
  fs::path emulator_window() const { return root_ / "emulator-window"; }
  fs::path package_list() const { return root_ / "packages.json"; }

  // The fake emulator as the reviewed Dolphin of "gamecube": its package is listed in package_list(),
  // then prepared (which registers it) through the headless runner on the launcher's data directory.
  void register_fake_dolphin() {
    const std::string program = binary_fixtures::fake_emulator_program("--window\n" + emulator_window().string());
    const auto archive = root_ / "dolphin.zip";
    emulator_test::make_archive(archive, "zip", {{"Dolphin.exe", program}});
    auto package = emulator_test::package_for(archive, "dolphin-test", "zip", "Dolphin.exe");
    package.name = "Dolphin";
    package.version = "2609";
    package.binary_sha256 = emulator_test::sha256_text(program);
    std::ofstream(package_list()) << json::write(std::vector{package}).value();

    test::HeadlessChild runner(data_dir(), {"--package-list", package_list().string()});
    runner.send(R"({"id":1,"cmd":"emulator_package_prepare","args":{"profileId":"gamecube","sources":[)"
                R"({"packageId":"dolphin-test","source":)" +
                nlohmann::json(archive.string()).dump() + "}]}}");
    // The preparation ends with the registration it answers.
    ASSERT_TRUE(runner.wait_for(R"({"id":1,"ok":{"profileId":"gamecube",)"));
    runner.close_input();
    ASSERT_EQ(runner.finish(), 0) << runner.error_text();
  }

  // What the probe needs to run `script` and start the registered fake emulator.
  std::vector<std::pair<std::string, std::string>> probe_environment(const fs::path& script) const {
    return {{"LAUNCHER_PROBE_SCRIPT", script.string()},
            {"LAUNCHER_PROBE_PACKAGE_LIST", package_list().string()},
            {"LAUNCHER_PE_RUNNER", FAKE_EMULATOR}};
  }

  std::string sql(const std::string& statement) {
    return output_of("sqlite3 '" + (data_dir() / "library.sqlite").string() + "' \"" + statement + "\"");
  }

  void terminate_and_expect_zero(os::Process& process) {
    ::kill(process.id(), SIGTERM);
    const auto status = wait_exit(process);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << read_file(err(1));
  }

  const launcher::test::TempFolder temp_{"launcher-window"};
  const fs::path root_ = temp_.path();
};

TEST_F(LauncherWindow, StartsOnAnEmptyDataDirectoryRendersThePageAndEndsOnSigterm) {
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  const auto window = window_of(launcher);
  ASSERT_FALSE(window.empty()) << read_file(err(1));
  // The window carries the program's own icon at every size it has, for the window manager and the task
  // switcher (xprop reads the whole property only when told a length).
  const auto icon = output_of("xprop -len 1000000 -id " + window + " _NET_WM_ICON");
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    const auto dimensions = std::to_string(size) + " x " + std::to_string(size);
    EXPECT_NE(icon.find("Icon (" + dimensions + "):"), std::string::npos) << dimensions << "\n" << icon.substr(0, 200);
  }
  // The page is on screen once the store has been created and the first commands answered.
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "library.sqlite"); }));
  std::this_thread::sleep_for(3s);
  screenshot("first-start");
  terminate_and_expect_zero(launcher);
  EXPECT_EQ(read_file(err(1)).find("default window icon"), std::string::npos) << read_file(err(1));
}

// Under umask 0 and without XDG_RUNTIME_DIR: the data folder and everything in it, WebKit's own data
// and cache folders and the single-instance folder (in the cache folder) are the user's alone.
TEST_F(LauncherWindow, WhatTheLauncherKeepsOnDiskIsTheUsersAlone) {
  std::optional<file_modes::ScopedUmask> permissive(std::in_place, 0);
  auto launcher = start(LAUNCHER_PROGRAM, 1, {}, {{"XDG_RUNTIME_DIR", ""}});
  permissive.reset();
  ASSERT_FALSE(window_of(launcher).empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "locks" / "sessions.lock"); }));

  using file_modes::mode_of;
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  EXPECT_EQ(mode_of(data_dir() / "library.sqlite-wal"), 0600u);
  const auto program = fs::path(LAUNCHER_PROGRAM).filename();
  for (const auto& folder : {data_home() / program, cache_home() / program, cache_home() / "br.com.korvane.launcher"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(cache_home() / "br.com.korvane.launcher" / "br.com.korvane.launcher.lock"), 0600u);
  terminate_and_expect_zero(launcher);
}

// The probe scripts: each answer and event becomes one line on the probe's standard output.
std::string probe_script_of(std::string_view body) {
  return std::string(R"JS((() => {
  const print = (value) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(value));
  const bridge = window.__LAUNCHER_BRIDGE__;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const call = (name, args) =>
    bridge.invoke(name, args).then((value) => print({ name, ok: value }), (error) => print({ name, err: error }));
)JS") + std::string(body) +
         "\n})();\n";
}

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

TEST_F(LauncherWindow, BridgeAnswersRefusesAndDeliversEventsUnderTheAccessRule) {
  const auto script = write_script(probe_script_of(probe_script));
  auto probe = start(LAUNCHER_PROBE, 1, {}, {{"LAUNCHER_PROBE_SCRIPT", script.string()}});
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
      answers[answers.contains(name) ? name + "#2" : name] = line;
    }
    if (line.contains("delivered")) delivered.push_back(line["delivered"]);
    if (line.contains("emitted")) emitted.push_back(line);
    if (line.contains("done")) done = line["done"];
    if (line.contains("inlineRan")) inline_ran = line["inlineRan"];
    if (line.contains("marker")) marker = line["marker"];
  }
  EXPECT_EQ(marker, true);
  EXPECT_TRUE(answers["catalog_state"].contains("ok")) << answers["catalog_state"];
  EXPECT_EQ(answers["nope"]["err"], "Command nope not found");
  EXPECT_EQ(answers["plugin:window|close"]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(answers["plugin:event|emit"]["err"], "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(answers["plugin:dialog|message"]["err"], "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ(answers["plugin:updater|check"]["err"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_TRUE(answers["plugin:window|set_fullscreen"]["err"].is_string());
  EXPECT_EQ(answers["plugin:window|set_fullscreen#2"]["ok"], nullptr);
  EXPECT_EQ(answers["plugin:window|is_fullscreen"]["ok"], true);
  EXPECT_EQ(answers["plugin:window|set_theme"]["ok"], nullptr);
  EXPECT_EQ(answers["plugin:event|unlisten"]["ok"], nullptr);

  // Delivered once, in its envelope, while subscribed; nothing after unlisten; a bad name is refused.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["event"], "probe-event");
  EXPECT_TRUE(delivered[0]["id"].is_number_integer());
  EXPECT_EQ(delivered[0]["payload"], nlohmann::json({{"n", 1}}));
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2]["ok"], false);

  // The policy header refuses inline scripts, and the page never leaves the application's scheme.
  EXPECT_EQ(inline_ran, false);
  EXPECT_EQ(done, "launcher://localhost/index.html");
}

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
  const auto lines_of = [&](int n) {
    std::map<std::string, nlohmann::json> found;
    for (auto& line : json_lines(n)) {
      for (auto& [key, value] : line.items()) found[key] = value;
    }
    return found;
  };
  auto probe = start(LAUNCHER_PROBE, 1, {}, {{"LAUNCHER_PROBE_SCRIPT", script.string()}});
  ASSERT_TRUE(wait_until([&] { return lines_of(1).contains("fetch"); })) << read_file(out(1)) << read_file(err(1));
  const auto sandbox = web_process_sandbox(probe.id());
  terminate_and_expect_zero(probe);

  auto lines = lines_of(1);
  EXPECT_EQ(lines["frame"], "refused") << lines["text"];
  EXPECT_EQ(lines["frameBridge"], false);
  EXPECT_EQ(lines["pageHandler"], false);
  EXPECT_TRUE(lines["ok"].is_object()) << read_file(out(1));  // the page's own bridge still answers
  EXPECT_EQ(lines["fetch"], "failed");
  EXPECT_EQ(lines["violation"], nlohmann::json({{"blocked", "http://ipc.localhost/"}, {"directive", "connect-src"}}));

  const bool allowed = machine_allows_web_sandbox();
  std::printf("web process sandbox: %s (bubblewrap %s here)\n", sandbox.c_str(), allowed ? "usable" : "unusable");
  RecordProperty("web_process_sandbox", sandbox);
  EXPECT_EQ(sandbox, allowed ? "on" : "off");
  if (!allowed) return;

  // The same start where bubblewrap cannot make namespaces: an unprivileged user in a user namespace
  // that may create no other.
  auto confined = start("bwrap", 2,
                        {"--dev-bind", "/", "/", "--unshare-user", "--disable-userns", "--uid", "1000", "--gid", "1000",
                         "--", LAUNCHER_PROBE},
                        {{"LAUNCHER_PROBE_SCRIPT", script.string()}});
  ASSERT_TRUE(wait_until([&] { return lines_of(2).contains("fetch"); })) << read_file(out(2)) << read_file(err(2));
  const auto launchers = descendants_named(confined.id(), fs::path(LAUNCHER_PROBE).filename().string().substr(0, 15));
  ASSERT_EQ(launchers.size(), 1u);
  const auto confined_sandbox = web_process_sandbox(launchers[0]);
  std::printf("web process sandbox where bubblewrap cannot make namespaces: %s\n", confined_sandbox.c_str());
  EXPECT_EQ(confined_sandbox, "off");
  EXPECT_TRUE(lines_of(2)["ok"].is_object()) << read_file(out(2));
  ::kill(launchers[0], SIGTERM);
  const auto status = wait_exit(confined);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(2));
}

constexpr std::string_view configure_script = R"JS(
  window.addEventListener("DOMContentLoaded", async () => {
    const handler = bridge.registerCallback((envelope) => print({ delivered: envelope }));
    await bridge.invoke("plugin:event|listen", { event: "session-changed", target: { kind: "Any" }, handler });
    await call("emulator_configure", { profileId: "gamecube" });
  });
)JS";

// A configuration session of the registered fake emulator is told to the page in its envelope; a close
// of the window through the window manager, or SIGTERM, while it runs stops it and ends the process with
// 0, and a second one during that shutdown changes nothing.
TEST_F(LauncherWindow, CloseOrSigtermStopsARunningConfigurationSession) {
  register_fake_dolphin();
  const auto script = write_script(probe_script_of(configure_script));
  struct Way {
    std::string name;
    std::function<void(const os::Process&, const std::string& window)> close;
  };
  const std::vector<Way> ways{
      // openbox's Alt+F4 sends WM_DELETE_WINDOW, as the title bar's close button does. The shutdown
      // takes a fraction of a second here, so each second request follows its first at once.
      {"window manager",
       [](const os::Process&, const std::string& window) {
         output_of("xdotool windowactivate --sync " + window +
                   " key --clearmodifiers alt+F4 key --clearmodifiers alt+F4");
       }},
      {"SIGTERM",
       [](const os::Process& process, const std::string&) {
         ::kill(process.id(), SIGTERM);
         std::this_thread::sleep_for(10ms);
         ::kill(process.id(), SIGTERM);
       }},
  };
  for (int n = 1; const auto& way : ways) {
    SCOPED_TRACE(way.name);
    fs::remove(emulator_window());
    auto probe = start(LAUNCHER_PROBE, n, {}, probe_environment(script));
    const auto window = window_of(probe);
    ASSERT_FALSE(window.empty()) << read_file(err(n));
    nlohmann::json answer, delivered;
    ASSERT_TRUE(wait_until([&] {
      for (auto& line : json_lines(n)) {
        if (line.contains("name")) answer = line;
        if (line.contains("delivered") && delivered.is_null()) delivered = line["delivered"];
      }
      return !answer.is_null() && !delivered.is_null() && read_file(emulator_window()) == "open\n";
    })) << read_file(out(n))
        << read_file(err(n));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["purpose"], "configuration");
    EXPECT_EQ(answer["ok"]["profileId"], "gamecube");
    EXPECT_EQ(answer["ok"]["status"], "running");
    EXPECT_EQ(delivered["event"], "session-changed");
    EXPECT_TRUE(delivered["id"].is_number_integer());
    EXPECT_EQ(delivered["payload"], answer["ok"]);
    if (n == 1) screenshot("configuration-session");

    way.close(probe, window);
    const auto status = wait_exit(probe);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << read_file(err(n));
    EXPECT_EQ(read_file(emulator_window()), "closed politely\n");
    const auto id = answer["ok"]["id"].get<std::string>();
    EXPECT_EQ(sql("SELECT status FROM play_sessions WHERE id='" + id + "'"), "stopped");
    ++n;
  }
}

// The user's road through the page: each step waits for what the user would see, reports it (the test
// takes its screenshot) and, when the test presses F8 in the window, clicks it.
constexpr std::string_view road_script = R"JS(
  const shown = (element) => element && !element.disabled && element.getClientRects().length > 0;
  const buttons = () => [...document.querySelectorAll("button")].filter(shown);
  const buttonWith = (text) => buttons().find((button) => button.textContent.trim() === text);
  const labelled = (label) => buttons().find((button) => (button.getAttribute("aria-label") ?? "").startsWith(label));
  const withText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
  const until = async (find) => {
    for (let tries = 0; tries < 900; ++tries, await pause(200)) {
      const found = find();
      if (found) return found;
    }
    return null;
  };
  let go = null;
  window.addEventListener("keydown", (event) => {
    if (event.key !== "F8" || !go) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const resume = go;
    go = null;
    resume();
  }, true);
  const report = async (name, find) => {
    const found = await until(find);
    print({ step: name, found: Boolean(found), text: found ? found.textContent.trim() : null });
    if (!found) throw new Error(name);
  };
  const step = async (name, find) => {
    await report(name, find);
    await new Promise((resolve) => { go = resolve; });
    find().click();
  };
  window.addEventListener("DOMContentLoaded", async () => {
    await step("library", () => labelled("Abrir Aventura Inicial"));
    await step("dialog", () => buttonWith("Instalar jogo"));
    await step("queued", () => (withText(".game-actions", "Ver download") || buttonWith("Jogar")) && labelled("Fechar detalhes"));
    await step("downloads", () => labelled("Abrir downloads"));
    await step("ready", () => withText(".download-chip", "Concluído")?.closest("[data-download-row]").querySelector(".download-name"));
    await step("play", () => buttonWith("Jogar"));
    await step("running", () => buttonWith("Encerrar jogo"));
    await report("history", () => withText(".game-actions .help-line", "Última sessão:"));
  });
)JS";

// Catalog, download, installation and a played session, through the page's own elements: the catalog
// API is the scripted HTTPS server (its test CA trusted through the probe's setting) and the artifact
// comes from a plain-HTTP one on 127.0.0.1, which the download manager accepts without a CA of its own.
TEST_F(LauncherWindow, TheWholeRoadFromTheCatalogToAPlayedSession) {
  register_fake_dolphin();
  const CatalogGame game = store_fixture::game(1, "Aventura Inicial", "gamecube");
  const install_fixture::Artifact rom{"rom", "game.iso", "gamecube disc bytes"};
  test_server::Server files(
      [&](const test_server::Request& request) { return test_server::serve_bytes(request, rom.bytes); });
  auto manifest = install_fixture::manifest_of(game.id, {rom}, rom.file_name, 'a', "gamecube");
  manifest.artifacts[0].url = files.url("/files/game.iso");
  const auto manifest_text = json::write(manifest).value();
  const auto snapshot_text = json::write(store_fixture::snapshot({game})).value();
  const auto ca = test_server::make_test_ca(root_);
  test_server::Server api(
      [&](const test_server::Request& request) {
        if (request.target.starts_with("/api/catalog?")) return test_server::Response::json(snapshot_text);
        if (request.target == "/api/games/" + game.id + "/manifest") return test_server::Response::json(manifest_text);
        return test_server::Response::json(R"({"error":"not found"})", 404);
      },
      ca);

  auto environment = probe_environment(write_script(probe_script_of(road_script)));
  environment.insert(environment.end(), {{"LAUNCHER_PROBE_API_BASE", api.url("")},
                                         {"LAUNCHER_PROBE_CA_FILE", ca.ca_certificate.string()}});
  auto probe = start(LAUNCHER_PROBE, 1, {}, environment);
  const auto window = window_of(probe);
  ASSERT_FALSE(window.empty()) << read_file(err(1));

  nlohmann::json history;
  for (const std::string name : {"library", "dialog", "queued", "downloads", "ready", "play", "running", "history"}) {
    SCOPED_TRACE(name);
    nlohmann::json line;
    ASSERT_TRUE(wait_until(
        [&] {
          for (auto& each : json_lines(1)) {
            if (each.value("step", "") == name) line = each;
          }
          return !line.is_null();
        },
        180s))
        << read_file(out(1)) << read_file(err(1));
    ASSERT_EQ(line["found"], true) << read_file(out(1)) << read_file(err(1));
    // The emulator is asked to close only once its window is there.
    if (name == "running") {
      ASSERT_TRUE(wait_until([&] { return read_file(emulator_window()) == "open\n"; }));
    }
    screenshot("road-" + name);
    if (name == "history") history = line["text"];
    output_of("xdotool windowactivate --sync " + window + " key F8");
  }
  EXPECT_TRUE(history.get<std::string>().starts_with("Última sessão: ")) << history;
  EXPECT_EQ(read_file(emulator_window()), "closed politely\n");
  EXPECT_EQ(sql("SELECT status FROM download_jobs WHERE game_id='" + game.id + "'"), "ready");
  EXPECT_EQ(sql("SELECT status FROM play_sessions WHERE game_id='" + game.id + "'"), "stopped");
  terminate_and_expect_zero(probe);
}

TEST_F(LauncherWindow, SecondStartEndsWithZeroAndBringsTheMinimizedWindowBack) {
  auto first = start(LAUNCHER_PROGRAM, 1);
  const auto window = window_of(first);
  ASSERT_FALSE(window.empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "library.sqlite"); }));
  output_of("xdotool windowminimize --sync " + window);
  ASSERT_NE(output_of("xprop -id " + window + " _NET_WM_STATE").find("HIDDEN"), std::string::npos);

  auto second = start(LAUNCHER_PROGRAM, 2, {"--some-argument"});
  const auto status = wait_exit(second, 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(2));
  EXPECT_TRUE(wait_until(
      [&] { return output_of("xprop -id " + window + " _NET_WM_STATE").find("HIDDEN") == std::string::npos; }, 10s));
  EXPECT_TRUE(wait_until([&] { return output_of("xdotool getwindowfocus") == window; }, 10s));
  EXPECT_EQ(output_of("xdotool search --pid " + std::to_string(second.id()) + " 2>/dev/null"), "");
  terminate_and_expect_zero(first);
}

TEST_F(LauncherWindow, ClosingTheWindowThroughTheWindowManagerEndsTheProcessWithZero) {
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  const auto window = window_of(launcher);
  ASSERT_FALSE(window.empty()) << read_file(err(1));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "library.sqlite"); }));
  std::this_thread::sleep_for(1s);
  // openbox's Alt+F4 sends WM_DELETE_WINDOW, as the title bar's close button does.
  output_of("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  const auto status = wait_exit(launcher, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(1));
}

TEST_F(LauncherWindow, LibraryOfANewerSchemaEndsTheStartWithTheSetupFailure) {
  fs::create_directories(data_dir());
  output_of("sqlite3 '" + (data_dir() / "library.sqlite").string() + "' 'PRAGMA user_version=7;'");
  auto launcher = start(LAUNCHER_PROGRAM, 1);
  const auto status = wait_exit(launcher);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(
      read_file(err(1)).starts_with("Failed to setup app: error encountered during setup hook: DATABASE_VERSION: "))
      << read_file(err(1));
}

TEST_F(LauncherWindow, OnlyTheExactFirstArgumentSelectsTheSupervisorRole) {
  auto supervisor = start(LAUNCHER_PROGRAM, 1, {"--launcher-session-supervisor"});
  const auto status = wait_exit(supervisor, 20s);
  ASSERT_TRUE(status);
  // Without its data root the supervisor answers with its own failure line, and no window was made.
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(read_file(out(1)).find("SESSION_SUPERVISOR"), std::string::npos) << read_file(out(1)) << read_file(err(1));
  EXPECT_FALSE(fs::exists(data_dir() / "library.sqlite"));

  for (const auto& args : {std::vector<std::string>{"x", "--launcher-session-supervisor"},
                           std::vector<std::string>{"--launcher-session-supervisorx"}}) {
    auto desktop = start(LAUNCHER_PROGRAM, 2, args);
    EXPECT_FALSE(window_of(desktop).empty()) << args.back() << read_file(err(2));
    ::kill(desktop.id(), SIGTERM);
    const auto ended = wait_exit(desktop);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << read_file(err(2));
  }
}

}  // namespace
}  // namespace launcher::desktop
