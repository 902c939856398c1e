#include "base/records/emulator.hpp"

#include <algorithm>
#include <utility>

namespace launcher {

void ProfileStatus::add_issue(LauncherError issue) {
  ready = false;
  if (std::find(issues.begin(), issues.end(), issue) == issues.end()) issues.push_back(std::move(issue));
}

}  // namespace launcher
