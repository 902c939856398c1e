// The profile listing on a real data root, with a reviewed package list of four test packages.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/emulator_commands.hpp"
#include "emulators/launch/emulator_launch.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "registration_fixture.hpp"
#include "support/store_fixture.hpp"

namespace launcher::commands {
namespace {

using namespace emulator_test;

class EmulatorProfiles : public RegistrationTest {
 protected:
  EmulatorRegistration registered(const std::string& profile, const EmulatorPackage& package,
                                  const std::string& version) {
    return emulator::register_emulator(pool, storage, profile, prepared(package).executable, std::nullopt, version,
                                       download::JobControl::unstoppable())
        .value();
  }

  const EmulatorProfileEntry& entry(const std::vector<EmulatorProfileEntry>& entries, const std::string& id) {
    return *std::ranges::find_if(entries, [&](const auto& e) { return e.profile.id == id; });
  }
};

std::size_t issues_with(const ProfileStatus& status, const std::string& code) {
  return std::ranges::count_if(status.issues, [&](const LauncherError& e) { return e.code == code; });
}

// Nothing registered: every profile, in table order, not ready and not configurable; a profile without a
// fitting reviewed package lists the selection's failure.
TEST_F(EmulatorProfiles, WithoutRegistrationsEveryProfileIsListedNotReady) {
  const auto entries = emulator_profile_entries(storage).value();
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front().profile.id, "nes");
  EXPECT_EQ(entries.back().profile.id, "ps3");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.profile.id);
    EXPECT_EQ(e.registration, std::nullopt);
    EXPECT_FALSE(e.can_configure);
    EXPECT_FALSE(e.status.ready);
    EXPECT_FALSE(e.status.issues.empty());
  }
  const auto& nes = entry(entries, "nes");
  ASSERT_EQ(nes.packages.size(), 2u);
  EXPECT_EQ(nes.packages[0].id, retroarch.id);
  EXPECT_EQ(nes.packages[1].id, fceumm.id);
  const auto& snes = entry(entries, "snes");
  EXPECT_TRUE(snes.packages.empty());
  EXPECT_EQ(issues_with(snes.status, codes::PACKAGE_UNAVAILABLE), 1u);
}

// Only a registered standalone emulator opens for configuration; once its executable changes, the change
// is listed once although both the readiness check and the probe find it.
TEST_F(EmulatorProfiles, OnlyACurrentStandaloneRegistrationCanBeConfigured) {
  registered("psp", ppsspp, "1.20.4");
  const auto nds = registered("nds", melonds, "1.1");
  auto entries = emulator_profile_entries(storage).value();
  EXPECT_TRUE(entry(entries, "psp").registration);
  EXPECT_FALSE(entry(entries, "psp").can_configure);
  EXPECT_EQ(entry(entries, "nds").registration, nds);
  EXPECT_TRUE(entry(entries, "nds").can_configure);

  write_file(nds.binary, melonds_exe + "changed");
  entries = emulator_profile_entries(storage).value();
  const auto& changed = entry(entries, "nds");
  EXPECT_FALSE(changed.can_configure);
  EXPECT_FALSE(changed.status.ready);
  ASSERT_FALSE(changed.status.issues.empty());
  for (const auto& issue : changed.status.issues) {
    EXPECT_EQ(std::ranges::count(changed.status.issues, issue), 1) << issue.code;
  }
  // The probe's own finding is among them.
  const auto probe = emulator::prepare_configuration_launch(storage, "nds", configuration_probe_session);
  ASSERT_FALSE(probe);
  EXPECT_EQ(std::ranges::count(changed.status.issues, probe.error()), 1) << probe.error().code;
}

// One stored registration that does not read fails the whole listing.
TEST_F(EmulatorProfiles, AnUnreadableRegistrationFailsTheListing) {
  registered("psp", ppsspp, "1.20.4");
  store_fixture::sql(storage.store.path, "UPDATE emulator_registrations SET registration_json='{}'");
  const auto entries = emulator_profile_entries(storage);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().code, codes::INVALID_DATA);
}

}  // namespace
}  // namespace launcher::commands
