#pragma once
// Making a console profile ready with its reviewed packages: each package downloaded or taken from an
// archive the user picked, one after another, and the emulator then registered.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "queue/job_control.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::emulator_install {

// Where the package hosts' certificates are checked against; none means the system's (tests name their CA).
using PackageCaFile = std::optional<std::filesystem::path>;

// Without sources every package is downloaded; with them each comes from the archive named for its id.
// Returns the stored registration of the prepared emulator (and core).
Result<EmulatorRegistration> prepare_profile_emulator(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                                      std::string_view profile_id,
                                                      const std::optional<std::vector<EmulatorPackageSource>>& sources,
                                                      const download::JobControl& control,
                                                      const PackageCaFile& ca_file = std::nullopt);

}  // namespace launcher::emulator_install
