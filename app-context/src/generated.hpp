#pragma once
// What the build generates: the stored front end with the digest of its script (by the asset
// generator), the window icon's images (embed_window_icon.cmake), the application's version and the
// updater's build settings (from CMake).
#include <span>
#include <string_view>

#include "app_context/assets.hpp"
#include "window_icon.hpp"

namespace app_context::generated {

extern const std::span<const StoredAsset> assets;
extern const std::string_view script_sha256_base64;
extern const std::span<const StoredIconImage> window_icon;  // smallest first

extern const std::string_view version;           // the project's version, "major.minor.patch"
extern const std::string_view updater_endpoint;  // empty: no update channel
extern const std::string_view updater_pubkey;

}  // namespace app_context::generated
