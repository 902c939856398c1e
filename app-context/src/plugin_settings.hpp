#pragma once
// The plugin settings of the configuration, from the updater's build settings.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_context {

// {"updater": {...}} with the release-manifest address and public key, or nothing at all when the
// build has no update endpoint, so that the application starts without an update channel.
std::map<std::string, nlohmann::json> plugin_settings(std::string_view updater_endpoint,
                                                      std::string_view updater_pubkey);

}  // namespace app_context
