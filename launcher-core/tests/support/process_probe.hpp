#pragma once
// What tests read of other processes in /proc, and the wait for what such a process is still changing:
// a read that comes too early on a loaded machine waits, up to a deadline, instead of failing.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace launcher::test {

// Polls `done` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What /proc tells of a process after its name: its state, then its parent's pid, and so on; empty once
// it has been reaped.
inline std::string stat_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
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
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t child = std::atoi(entry.path().filename().c_str());
    if (child > 0 && parent_of(child) == pid) children.push_back(child);
  }
  return children;
}

// Ended: reaped, or a zombie that holds nothing open any more.
inline bool process_gone(pid_t pid) {
  const std::string stat = stat_of(pid);
  return stat.empty() || stat.starts_with("Z");
}

// Where each open descriptor of a process leads. A descriptor closed while the list is read is left out,
// so the list may be one moment old: compare it with `eventually`.
inline std::multiset<std::string> descriptor_targets(pid_t pid) {
  std::multiset<std::string> targets;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(entry->path(), gone);
    if (!gone) targets.insert(target.string());
  }
  return targets;
}

}  // namespace launcher::test
