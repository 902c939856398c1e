#pragma once
// What the session tests share: the fake emulator, a temporary folder, files read whole and short waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/process.hpp"
#include "support/process_probe.hpp"
#include "support/temp_folder.hpp"

namespace launcher::session_fixture {

namespace fs = std::filesystem;

inline os::ProcessCommand fake_emulator(std::vector<std::string> arguments) {
  os::ProcessCommand command;
  command.program = FAKE_EMULATOR;
  command.arguments = std::move(arguments);
  return command;
}

using test::children_of;
using test::descriptor_targets;
using test::eventually;
using test::parent_of;
using test::process_gone;
using test::stat_of;
using test::TempFolder;

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid that the fake emulator's "--report" wrote to `report`; 0 before it has.
inline pid_t reported_pid(const fs::path& report) {
  const std::string text = read_file(report);
  const auto at = text.rfind("pid=");
  return at == std::string::npos || !text.ends_with('\n') ? 0 : std::stoi(text.substr(at + 4));
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace launcher::session_fixture
