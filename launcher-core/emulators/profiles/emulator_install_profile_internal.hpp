#pragma once
// What the module's own files and tests share; not part of its interface.
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/profiles/emulator_install_profile.hpp"

namespace launcher::emulator_install {

// Downloads one package of the list with an HTTP client of its own and prepares it.
Result<PreparedPackage> download_package(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                         std::string_view package_id, const download::JobControl& control,
                                         const PackageCaFile& ca_file = std::nullopt);

// True when the sources do NOT name each required package exactly once.
bool match_package_selection(const std::vector<EmulatorPackage>& required,
                             const std::vector<EmulatorPackageSource>& sources);

}  // namespace launcher::emulator_install
