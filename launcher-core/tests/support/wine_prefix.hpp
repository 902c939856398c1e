#pragma once
// The real Wine as the runner of Windows programs, in a prefix of the test's own: LAUNCHER_PE_RUNNER
// unset so that "wine" is found on PATH, WINEPREFIX a new folder in the test's folder, and TMPDIR another
// one there (Debian's Wine keeps its server's socket in a folder it makes in TMPDIR and leaves behind);
// Wine's debug output off and the Mono and Gecko installers a new prefix would offer left out. When it
// goes, the prefix's Wine server is stopped with every program it runs, and waited for, so that nothing
// writes into the test's folder any more.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "os/process.hpp"
#include "support/temp_folder.hpp"

namespace launcher::test {

class WinePrefix {
 public:
  // Below `folder`, the test's own.
  explicit WinePrefix(const std::filesystem::path& folder)
      : prefix_("WINEPREFIX", (folder / "prefix").string()), temporary_("TMPDIR", made(folder / "tmp")) {}
  ~WinePrefix() {
    run_wineserver("-k");  // ends the prefix's programs and the server
    run_wineserver("-w");  // returns once the server has gone
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

 private:
  static std::string made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder.string();
  }
  static void run_wineserver(const char* option) {
    os::ProcessCommand command;
    command.program = "wineserver";
    command.arguments = {option};
    command.input = command.output = command.error = os::Stdio::null;
    auto process = os::Process::spawn(command);
    ASSERT_TRUE(process) << "wineserver: " << process.error().message();
    const auto status = process->wait(runtime::StopSignal{}, runtime::Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(status && *status) << "wineserver " << option << " did not end";
  }

  ScopedEnv runner_{"LAUNCHER_PE_RUNNER", std::nullopt};
  ScopedEnv prefix_;
  ScopedEnv temporary_;
  ScopedEnv debug_{"WINEDEBUG", "-all"};
  ScopedEnv installers_{"WINEDLLOVERRIDES", "mscoree,mshtml="};
};

}  // namespace launcher::test
