/*
 * Builds the two game state answers by position, so each list must follow the field order of
 * `GameState`.
 */
#include "base/records/session.hpp"

#include <utility>

namespace launcher {

GameState GameState::of_installed(ProfileStatus preparation, std::vector<Session> history) {
  return {true, false, std::move(preparation), std::nullopt, std::move(history)};
}

GameState GameState::of_not_installed(std::optional<LauncherError> issue, std::vector<Session> history) {
  // Only a game without an issue can be installed.
  const bool can_install = !issue;
  return {false, can_install, std::nullopt, std::move(issue), std::move(history)};
}

}  // namespace launcher
