// The runner of Windows programs: what counts as one, and Wine's prefix made ready before a Windows
// program starts through Wine, when its server does not run yet.
#include "os/pe_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "os/wine_prefix.hpp"
#include "support/process_probe.hpp"
#include "support/temp_folder.hpp"
#include "support/wine_prefix.hpp"

namespace launcher::os {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempFolder;

void write_script(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

std::string read_file(const fs::path& file) {
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// The test runs in `folder` while it lives.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) { fs::current_path(folder); }
  ~ScopedWorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_ = fs::current_path();
};

// A program file is the runner; a folder never is, nor is a program found through an empty or relative
// entry of PATH (the working folder of whoever started the launcher).
TEST(PeRunner, OnlyAProgramFileFromAnAbsoluteFolderIsTheRunner) {
  const TempFolder folder("pe-runner");
  const fs::path wine = folder / "bin" / "wine";
  write_script(wine, "exit 0");
  fs::create_directories(folder / "folders" / "wine");
  write_script(folder / "wine", "exit 0");
  write_script(folder / "relative" / "wine", "exit 0");
  const ScopedWorkingFolder here(folder.path());
  const struct {
    const char* name;
    std::optional<std::string> setting;
    std::string path;
    std::optional<fs::path> runner;
  } cases[] = {
      {"wine on PATH", std::nullopt, (folder / "bin").string(), wine},
      {"the setting", wine.string(), "", wine},
      {"the setting naming a folder", (folder / "folders" / "wine").string(), (folder / "bin").string(), std::nullopt},
      {"a folder named wine on PATH", std::nullopt, (folder / "folders").string(), std::nullopt},
      {"empty entries of PATH", std::nullopt, ":" + (folder / "folders").string() + ":", std::nullopt},
      {"a relative entry of PATH", std::nullopt, "relative", std::nullopt},
      {"the working folder on PATH", std::nullopt, ".", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv setting("LAUNCHER_PE_RUNNER", c.setting);
    const ScopedEnv path("PATH", c.path);
    const auto found = find_pe_runner();
    EXPECT_EQ(found ? found->string() : found.error().code, c.runner ? c.runner->string() : "PE_RUNNER_MISSING");
  }
}

// Through Wine a Windows program has Wine's prefix made ready first, with the program's own environment;
// a runner of another name is not asked to, nor is anything done for a program that is not a Windows one.
TEST(PeRunner, WinesPrefixIsMadeReadyBeforeAWindowsProgramStarts) {
  const TempFolder folder("pe-runner");
  const fs::path calls = folder / "calls";
  const std::string record = "echo \"$WINEPREFIX $*\" >> '" + calls.string() + "'\n";
  write_script(folder / "bin" / "wine", record + "[ \"$1\" != wineboot ] || exit \"$BOOT_STATUS\"");
  write_script(folder / "bin" / "runner", record);
  const fs::path windows = folder / "game.exe";
  std::ofstream(windows) << "MZ not a real header";
  const fs::path native = folder / "bin" / "runner";

  const std::string prefix = (folder / "prefix").string();
  const auto run = [&](const fs::path& program) {
    ProcessCommand command;
    command.program = program;
    command.arguments = {"--fullscreen"};
    command.environment = {{"WINEPREFIX", prefix}};
    fs::remove(calls);
    return through_pe_runner(command);
  };
  const ScopedEnv path("PATH", (folder / "bin").string());
  const ScopedEnv boot_status("BOOT_STATUS", "0");
  {
    const ScopedEnv setting("LAUNCHER_PE_RUNNER", std::nullopt);
    const auto through_wine = run(windows);
    ASSERT_TRUE(through_wine) << through_wine.error().display();
    EXPECT_EQ(through_wine->program, folder / "bin" / "wine");
    EXPECT_EQ(through_wine->arguments, (std::vector<std::string>{windows.string(), "--fullscreen"}));
    EXPECT_EQ(read_file(calls), prefix + " wineboot --init\n");

    const auto as_it_is = run(native);
    ASSERT_TRUE(as_it_is);
    EXPECT_EQ(as_it_is->program, native);
    EXPECT_FALSE(fs::exists(calls));

    const ScopedEnv failing("BOOT_STATUS", "1");
    const auto failed = run(windows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, codes::PE_RUNNER_FAILED);
    EXPECT_EQ(failed.error().message,
              "O Wine não conseguiu preparar sua pasta de configuração (WINEPREFIX, ou ~/.wine quando não definida). "
              "Execute \"wineboot --init\" num terminal para ver o motivo.");
  }
  const ScopedEnv setting("LAUNCHER_PE_RUNNER", "runner");
  const auto through_runner = run(windows);
  ASSERT_TRUE(through_runner);
  EXPECT_EQ(through_runner->program, folder / "bin" / "runner");
  EXPECT_FALSE(fs::exists(calls));
}

// A prefix whose Wine server runs (here the real server alone, as the user's other Windows programs keep it
// running) is ready: nothing is started for it; once the server has ended, the set-up runs again.
TEST(PeRunner, APrefixWhoseServerRunsIsLeftAlone) {
  const TempFolder folder("pe-runner");
  const test::WinePrefix wine(folder / "wine");
  const fs::path calls = folder / "calls";
  write_script(folder / "bin" / "wine", "echo \"$*\" >> '" + calls.string() + "'");
  const ScopedEnv path("PATH", (folder / "bin").string() + ":" + std::getenv("PATH"));
  fs::create_directories(std::getenv("WINEPREFIX"));
  ProcessCommand game;
  game.program = folder / "game.exe";
  std::ofstream(game.program) << "MZ not a real header";
  const auto boots = [&] {
    fs::remove(calls);
    EXPECT_TRUE(through_pe_runner(game));
    return fs::exists(calls) ? read_file(calls) : "";
  };
  EXPECT_EQ(boots(), "wineboot --init\n");

  ProcessCommand server;
  server.program = "wineserver";
  server.arguments = {"--persistent"};  // it goes into the background once it listens, and stays
  server.input = server.output = server.error = Stdio::null;
  auto started = Process::spawn(server);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->wait(runtime::StopSignal{}, runtime::Clock::now() + std::chrono::seconds(30)).value());
  ASSERT_TRUE(test::eventually([&] { return wine_server_running(game); }, std::chrono::seconds(30)));
  EXPECT_EQ(boots(), "");
  const ScopedEnv elsewhere("WINEPREFIX", (folder / "another").string());
  EXPECT_FALSE(wine_server_running(game));
}

// A set-up that outlasts its limit is ended with whatever it started in its process group.
TEST(PeRunner, ASetUpPastItsLimitEndsWithWhatItStarted) {
  const TempFolder folder("pe-runner");
  const fs::path child = folder / "child";
  write_script(folder / "wine", "sleep 600 &\necho $! > '" + child.string() + "'\nwait");
  ProcessCommand game;
  game.program = folder / "game.exe";
  game.environment = {{"WINEPREFIX", (folder / "prefix").string()}};
  const auto prepared = prepare_wine_prefix(folder / "wine", game, std::chrono::seconds(3));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, codes::PE_RUNNER_FAILED);
  EXPECT_TRUE(prepared.error().message.contains(" em 3 segundos.")) << prepared.error();
  const pid_t sleeper = std::atoi(read_file(child).c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(sleeper); }));
  if (!test::process_gone(sleeper)) ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace launcher::os
