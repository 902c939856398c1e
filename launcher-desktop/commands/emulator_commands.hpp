#pragma once
// The emulator commands: registering files the user picked, preparing a profile's reviewed packages (one
// preparation at a time in the whole application) and cancelling that preparation.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/records/emulator.hpp"
#include "lib/app_state.hpp"

namespace launcher::commands {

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

}  // namespace launcher::commands
