#pragma once
// The three outcomes of the updater set-up, for services made directly in tests.
#include <nlohmann/json.hpp>

#include "updates/update_service.hpp"

namespace launcher::updates::test {

inline UpdaterSetup ready_setup() {
  auto config = updater::Config::from_json(
      {{"pubkey", "key"}, {"endpoints", {"https://updates.example/latest.json"}}, {"requireSignedVersion", true}});
  auto built = updater::UpdaterBuilder({"Launcher", *updater::Version::parse("1.0.12")}, *config).build();
  return {UpdaterSetup::Ready{*std::move(built)}};
}

inline UpdaterSetup absent_setup() { return {UpdaterSetup::Absent{}}; }

}  // namespace launcher::updates::test
