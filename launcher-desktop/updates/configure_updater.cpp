#include "updates/configure_updater.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "updates/updater_plugin.hpp"

namespace launcher::updates {

namespace {

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// Every Unicode White_Space removed at both ends. An invalid sequence is not white space.
std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// Stricter than the updater's own reading: a key, an endpoint, signed versions, no dangerous switch,
// and every endpoint within the address rule.
bool passes_policy(const updater::Config& config, std::string_view pubkey) {
  return !pubkey.empty() && !config.endpoints.empty() && config.require_signed_version &&
         !config.dangerous_insecure_transport_protocol && !config.dangerous_accept_invalid_certs &&
         !config.dangerous_accept_invalid_hostnames && !config.allow_downgrades &&
         std::ranges::all_of(config.endpoints, updater::is_https_update_url);
}

// The first outcome reached is final; the cause of a refusal is dropped.
UpdaterSetup set_up_updater(desktop::App& app, const std::optional<std::filesystem::path>& test_ca_file) {
  const auto& plugins = app.context().config.plugins;
  const auto entry = plugins.find("updater");
  if (entry == plugins.end()) return {UpdaterSetup::Absent{}};
  // The raw list is looked at first, so an endpoint the reading would accept under the insecure switch
  // never gets that far.
  if (!updater::raw_endpoints_pass_address_rule(entry->second)) return UpdaterSetup::invalid();
  const auto config = updater::Config::from_json(entry->second);
  if (!config) return UpdaterSetup::invalid();
  auto pubkey = trim_white_space(config->pubkey);
  if (pubkey.empty() && config->endpoints.empty()) return {UpdaterSetup::Absent{}};
  if (!passes_policy(*config, pubkey)) return UpdaterSetup::invalid();
  if (!app.register_plugin(updater_plugin::UpdaterPluginBuilder{}.build())) return UpdaterSetup::invalid();

  auto built = updater_plugin::updater_builder(app)
                   .set_public_key(std::move(pubkey))
                   .remove_all_headers()
                   .set_size_limits(release_manifest_limit, installer_limit)
                   .set_version_rule(newer_version_only)
                   .set_client_settings([test_ca_file](updater::ClientConfig config) {
                     config = configure_update_client(std::move(config));
                     if (test_ca_file) config.ca_file = test_ca_file;
                     return config;
                   })
                   .build();
  if (!built) return UpdaterSetup::invalid();
  return {UpdaterSetup::Ready{*std::move(built)}};
}

}  // namespace

UpdateService configure_updater(desktop::App& app, const std::optional<std::filesystem::path>& test_ca_file) {
  auto setup = set_up_updater(app, test_ca_file);
  return UpdateService(app.context().package.version.to_string(), std::move(setup));
}

}  // namespace launcher::updates
