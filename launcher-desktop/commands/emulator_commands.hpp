#pragma once
// The emulator commands: the profile listing, registering files the user picked, preparing a profile's
// reviewed packages (one preparation at a time in the whole application), cancelling that preparation,
// and importing a system file the user picked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/records/emulator.hpp"
#include "state/app_state.hpp"

namespace launcher::commands {

// The session id of the configuration probe; no session ever has it.
inline constexpr std::string_view configuration_probe_session = "00000000-0000-4000-8000-000000000000";

// One entry per built-in profile, in table order. A profile whose status or registration cannot be read
// fails the whole listing; a failed package selection or configuration probe becomes an issue of its entry.
Result<std::vector<EmulatorProfileEntry>> emulator_profile_entries(const EmulatorStorage& storage);

// The listing on the blocking pool; not gated.
Result<std::vector<EmulatorProfileEntry>> emulator_profiles_task(desktop::AppState& state, runtime::BlockingPool& pool);

// Holds the gate throughout; nothing can stop the registration once it has passed the gate.
Result<EmulatorRegistration> emulator_register(desktop::AppState& state, runtime::BlockingPool& pool,
                                               std::string profile_id, std::filesystem::path binary,
                                               std::optional<std::filesystem::path> core, std::string version);

// Refused with "PACKAGE_BUSY" while another preparation runs, leaving its cancel in place.
Result<EmulatorRegistration> emulator_package_prepare(desktop::AppState& state, runtime::BlockingPool& pool,
                                                      std::string profile_id,
                                                      std::optional<std::vector<EmulatorPackageSource>> sources);

// Stops the running preparation, if any; not gated, so it also works while the application closes.
void emulator_package_cancel(desktop::AppState& state);

// Holds the gate for the whole import; answers the imported file's name.
Result<std::string> system_file_import(desktop::AppState& state, runtime::BlockingPool& pool, std::string profile_id,
                                       std::filesystem::path source);

}  // namespace launcher::commands
