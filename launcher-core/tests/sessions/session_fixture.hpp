#pragma once
// What the session tests share: the fake emulator, a temporary folder, files read whole and short waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "support/temp_folder.hpp"

namespace launcher::session_fixture {

namespace fs = std::filesystem;

inline os::ProcessCommand fake_emulator(std::vector<std::string> arguments) {
  os::ProcessCommand command;
  command.program = FAKE_EMULATOR;
  command.arguments = std::move(arguments);
  return command;
}

using test::TempFolder;

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace launcher::session_fixture
