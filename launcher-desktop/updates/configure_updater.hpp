#pragma once
// The start-up step that turns the compiled updater settings into the update service, and the
// application's own rules for every update request.
#include <filesystem>
#include <optional>

#include "app/app.hpp"
#include "updater/updater.hpp"
#include "updates/update_service.hpp"

namespace launcher::updates {

// The release is newer than the running version: numbers, then pre-release, then build metadata.
using updater::newer_version_only;
// No redirects, https only, connect 5 s, read gap 15 s, total 180 s.
using updater::configure_update_client;

// The largest release manifest and installer an update request reads.
inline constexpr std::uint64_t release_manifest_limit = 1'048'576;
inline constexpr std::uint64_t installer_limit = 268'435'456;

// Reads the "updater" entry of the configuration's plugin settings, registers the updater plugin when
// the settings pass the application's rules, and builds the updater. Cannot fail: a refusal becomes
// `UpdaterSetup::Invalid` inside the service, a build without an update channel `UpdaterSetup::Absent`.
// `test_ca_file`, for tests only, is the one certificate authority update requests then trust.
UpdateService configure_updater(desktop::App& app, const std::optional<std::filesystem::path>& test_ca_file = {});

}  // namespace launcher::updates
