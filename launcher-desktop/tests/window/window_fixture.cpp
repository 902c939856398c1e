/*
 * Runs the launcher as a separate process and watches it from outside, through /proc, its
 * redirected output and the X tools. start() gives each run the test's own folders by environment
 * variables and sends its output to numbered files, which json_lines() and the failure messages
 * read back while it runs or afterwards. The same variables mark the processes that belong to a
 * test, and TearDown() waits until none is left. One window manager, registered with gtest before
 * the tests run, serves them all.
 */
#include "window_fixture.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "headless_child.hpp"
#include "package_fixture.hpp"

namespace launcher::desktop::window_test {

// A file that is missing or cannot be read gives an empty string, so callers can poll for output
// not yet written and look at /proc entries whose process has just ended.
std::string read_file(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The command's exit status is not reported: a command that fails simply yields what it printed,
// often nothing. All line feeds at the end are removed.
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

std::optional<os::ExitStatus> wait_exit(os::Process& process, std::chrono::seconds limit) {
  return process.wait(runtime::StopSignal{}, runtime::Clock::now() + limit).value();
}

// Takes one snapshot of all processes, then climbs from each through its parents until it meets
// `pid`. The process `pid` itself is not counted, as the climb starts at the parent.
std::vector<int> descendants_named(int pid, std::string_view name) {
  std::map<int, std::pair<int, std::string>> processes;  // pid: parent, name
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto stat = read_file(entry.path() / "stat");
    // The name may itself contain brackets and spaces, so its end is searched from the back. In
    // "42 (a) b) S 7" the name is "a) b" and the parent, four characters after the last ") "
    // begins, is 7.
    const auto open = stat.find(" ("), close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    const int parent = std::atoi(stat.c_str() + close + 4);  // after ") " and the one-letter state
    processes[std::atoi(stat.c_str())] = {parent, stat.substr(open + 2, close - open - 2)};
  }
  std::vector<int> found;
  for (const auto& [id, process] : processes) {
    // The climb ends at process 1 or at a parent absent from the snapshot, which may have ended
    // while /proc was read.
    for (int up = process.first; up > 1 && processes.contains(up); up = processes[up].first) {
      if (up != pid) continue;
      if (process.second == name) found.push_back(id);
      break;
    }
  }
  return found;
}

std::string web_process_sandbox(int pid) {
  const auto namespace_of = [](int process, const char* kind) {
    return fs::read_symlink(fs::path("/proc") / std::to_string(process) / "ns" / kind).string();
  };
  std::set<std::string> states;
  // "WebKitWebProcess" has 16 characters, and the system shows only the first 15.
  for (const int web : descendants_named(pid, "WebKitWebProces")) {
    // Both namespaces must differ from those of `pid`; a web process with only one of its own
    // counts as "off".
    const bool own =
        namespace_of(web, "pid") != namespace_of(pid, "pid") && namespace_of(web, "net") != namespace_of(pid, "net");
    states.insert(own ? "on" : "off");
  }
  return states.size() == 1 ? *states.begin() : "";
}

// Tries it out instead of reading settings: a trivial program is run in new namespaces, and only
// exit status 0 counts.
bool machine_allows_web_sandbox() {
  return std::system(
             "bwrap --ro-bind / / --unshare-pid --unshare-ipc --unshare-uts --unshare-net -- /bin/true "
             ">/dev/null 2>&1") == 0 &&
         ::access("/usr/bin/xdg-dbus-proxy", X_OK) == 0;
}

// Wraps the body in a function called at once, so that the helpers are in its reach without
// becoming globals of the page. call() prints a refusal as "err" instead of throwing, so a script
// goes on after a refused command.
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

namespace {

// The window manager for the whole run; every test's windows appear under it.
class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    os::ProcessCommand command;
    command.program = "openbox";
    command.output = command.error = os::Stdio::null;
    process_.emplace(os::Process::spawn(command).value());
    // Spawning returns before openbox manages the screen; the pause gives it time, so that the
    // first test's window finds a manager.
    std::this_thread::sleep_for(1s);
  }
  void TearDown() override { process_.reset(); }

 private:
  std::optional<os::Process> process_;
};

// Runs while the program's globals are set up, before the tests start. gtest owns the environment
// and deletes it, so it must not be deleted here.
const auto* const window_manager = ::testing::AddGlobalTestEnvironment(new WindowManager);

}  // namespace

void LauncherWindow::SetUp() {
  // The runtime folder must be open to its owner alone, as XDG_RUNTIME_DIR demands, hence the mode
  // set right after.
  fs::create_directories(root_ / "runtime");
  ::chmod((root_ / "runtime").c_str(), 0700);
  fs::create_directories(data_home());
}

void LauncherWindow::TearDown() {
  EXPECT_TRUE(wait_until([&] { return processes_started_here().empty(); }))
      << processes_started_here().size() << " processes started by the test are still running";
}

std::vector<int> LauncherWindow::processes_started_here() const {
  // The slash at the end keeps a folder whose name merely begins like this one from matching:
  // "/tmp/a1/" is not found in "/tmp/a12/data".
  const auto mark = root_.string() + "/";
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const int pid = std::atoi(entry.path().filename().c_str());
    // Entries of /proc that are not numbers become 0 and are passed over, and so is the test
    // program itself.
    if (pid > 0 && pid != ::getpid() && read_file(entry.path() / "environ").find(mark) != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

os::Process LauncherWindow::start(const std::string& program, int n, const std::vector<std::string>& args,
                                  std::vector<std::pair<std::string, std::string>> environment) {
  // With exec the shell is replaced by the program, so the returned process has the program's own
  // id, which window_of() and the signals rely on. The parts stand in single quotes, so none may
  // contain one.
  std::string command = "exec '" + program + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " > '" + out(n).string() + "' 2> '" + err(n).string() + "'";
  // The defaults go in front, so that a variable the caller names again comes after them.
  environment.insert(environment.begin(), {{"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                                           {"XDG_DATA_HOME", data_home().string()},
                                           {"XDG_CACHE_HOME", cache_home().string()}});
  os::ProcessCommand shell;
  shell.program = "/bin/sh";
  shell.arguments = {"-c", command};
  shell.environment = std::move(environment);
  return os::Process::spawn(shell).value();
}

// Returns an empty string if no visible window appears within the time limit; of several windows
// the first is taken.
std::string LauncherWindow::window_of(const os::Process& process) {
  std::string window;
  wait_until([&] {
    window = output_of("xdotool search --onlyvisible --pid " + std::to_string(process.id()) + " 2>/dev/null | head -1");
    return !window.empty();
  });
  return window;
}

void LauncherWindow::screenshot(const std::string& name) {
  const fs::path folder = LAUNCHER_ARTIFACTS;
  fs::create_directories(folder);
  const auto file = folder / (name + ".png");
  // Taken under a name of this process's own, then renamed: runs of the same test side by side each read
  // their own screen.
  const auto taken = folder / (name + "." + std::to_string(::getpid()) + ".png");
  output_of("import -window root '" + taken.string() + "'");
  // A blank screen has one colour; the page has many.
  const auto colours = output_of("identify -format %k '" + taken.string() + "'");
  // No output from identify reads as 0, so a screenshot that failed is caught by the same check as
  // a blank one.
  EXPECT_GT(std::atoi(colours.c_str()), 16) << file;
  std::error_code missing;  // no screenshot taken: the check above has failed already
  fs::rename(taken, file, missing);
}

std::vector<nlohmann::json> LauncherWindow::json_lines(int n) {
  std::vector<nlohmann::json> lines;
  std::istringstream text(read_file(out(n)));
  for (std::string line; std::getline(text, line);) {
    // Parsing without exceptions turns bad text into a value that is no object. A line only half
    // written while a test polls is therefore skipped, and found whole on a later call.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object()) lines.push_back(std::move(value));
  }
  return lines;
}

fs::path LauncherWindow::write_script(std::string_view text) {
  const auto script = root_ / "probe.js";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // a probe is started with it. A second call in the same test replaces the script.
  std::ofstream(script) << text;
  return script;
}

void LauncherWindow::register_fake_dolphin() {
  const std::string program = binary_fixtures::fake_emulator_program("--window\n" + emulator_window().string());
  const auto archive = root_ / "dolphin.zip";
  emulator_test::make_archive(archive, "zip", {{"Dolphin.exe", program}});
  auto package = emulator_test::package_for(archive, "dolphin-test", "zip", "Dolphin.exe");
  package.name = "Dolphin";
  package.version = "2609";
  package.binary_sha256 = emulator_test::sha256_text(program);
  // The list has to be written before the runner below starts, as the runner is given its path,
  // and probe_environment() later names the same file.
  std::ofstream(package_list()) << json::write(std::vector{package}).value();

  // Works on the data directory that start() leads the launcher to, so a launcher started
  // afterwards finds the registration.
  test::HeadlessChild runner(data_dir(), {"--package-list", package_list().string()});
  runner.send(R"({"id":1,"cmd":"emulator_package_prepare","args":{"profileId":"gamecube","sources":[)"
              R"({"packageId":"dolphin-test","source":)" +
              nlohmann::json(archive.string()).dump() + "}]}}");
  // The preparation ends with the registration it answers.
  ASSERT_TRUE(runner.wait_for(R"({"id":1,"ok":{"profileId":"gamecube",)"));
  runner.close_input();
  ASSERT_EQ(runner.finish(), 0) << runner.error_text();
}

std::vector<std::pair<std::string, std::string>> LauncherWindow::probe_environment(const fs::path& script) const {
  return {{"LAUNCHER_PROBE_SCRIPT", script.string()},
          {"LAUNCHER_PROBE_PACKAGE_LIST", package_list().string()},
          {"LAUNCHER_PE_RUNNER", FAKE_EMULATOR}};
}

std::string LauncherWindow::sql(const std::string& statement) {
  // The statement stands in double quotes for the shell, so text values inside it belong in single
  // quotes.
  return output_of("sqlite3 '" + (data_dir() / "library.sqlite").string() + "' \"" + statement + "\"");
}

void LauncherWindow::terminate_and_expect_zero(os::Process& process) {
  ::kill(process.id(), SIGTERM);
  // Returning from a failed assertion leaves only this function; the calling test goes on with its
  // later checks.
  const auto status = wait_exit(process);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_file(err(1));
}

}  // namespace launcher::desktop::window_test
