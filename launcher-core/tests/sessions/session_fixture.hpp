#pragma once
// What the session tests share: the fake emulator, a temporary folder, files read whole and short waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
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

// What /proc tells of a process after its name: its state, then its parent's pid, and so on.
inline std::string stat_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = stat.rfind(") ");
  return after_name == std::string::npos ? "" : stat.substr(after_name + 2);
}
inline pid_t parent_of(pid_t pid) {
  const std::string stat = stat_of(pid);
  return stat.size() > 2 ? std::stoi(stat.substr(2)) : 0;
}
// The processes whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const pid_t child = std::atoi(entry.path().filename().c_str());
    if (child > 0 && parent_of(child) == pid) children.push_back(child);
  }
  return children;
}
// Where each open descriptor of a process above its standard streams leads.
inline std::multiset<std::string> descriptor_targets(pid_t pid) {
  std::multiset<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    if (std::atoi(entry.path().filename().c_str()) > 2) targets.insert(fs::read_symlink(entry.path()).string());
  }
  return targets;
}
// Ended: reaped, or a zombie that holds nothing open any more.
inline bool process_gone(pid_t pid) {
  const std::string stat = stat_of(pid);
  return stat.empty() || stat.starts_with("Z");
}

// The pid that the fake emulator's "--report" wrote to `report`; 0 before it has.
inline pid_t reported_pid(const fs::path& report) {
  const std::string text = read_file(report);
  const auto at = text.rfind("pid=");
  return at == std::string::npos || !text.ends_with('\n') ? 0 : std::stoi(text.substr(at + 4));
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
