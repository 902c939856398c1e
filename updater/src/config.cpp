/*
 * Reads the updater's settings from JSON into a Config and checks the endpoint addresses.
 * json_fields::read_record() matches the members of a record to a field table and calls back with
 * the field's index, which picks the reader for that value. Readers answer with a message text,
 * which from_json() wraps as a Json error. Rules that span several fields run after the whole
 * record is read. The last two functions apply a stricter address rule, and the second of them
 * works on JSON that has not been turned into a Config.
 */
#include "updater/config.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "json_fields.hpp"

namespace updater {
namespace {

using json_fields::Field;
using json_fields::Read;
using nlohmann::json;

// An entry's position is its ConfigField value; a new field needs the same place in both, or
// values land in the wrong member.
constexpr std::array<Field, 8> config_fields = {{
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
    {"endpoints"},
    {"pubkey"},
    {"requireSignedVersion", "require-signed-version"},
    {"allowDowngrades", "allow-downgrades"},
    {"windows"},
}};
enum ConfigField : std::size_t {
  Insecure,
  InvalidCerts,
  InvalidHostnames,
  Endpoints,
  Pubkey,
  RequireSigned,
  Downgrades,
  Windows
};

constexpr std::array<Field, 2> windows_fields = {
    {{"installerArgs", "installer-args"}, {"installMode", "install-mode"}}};

// The order matters: read_install_mode() casts the index to WindowsUpdateInstallMode.
constexpr std::array<std::string_view, 3> install_mode_names = {"basicUi", "quiet", "passive"};

Read read_install_mode(const json& value, WindowsUpdateInstallMode& out) {
  // A name as a string, or an object whose only member is the name with null as its value.
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(json_fields::invalid_type(value, "enum WindowsUpdateInstallMode", "installMode"));
  }
  for (std::size_t i = 0; i < install_mode_names.size(); ++i) {
    // The match is exact: "quiet" gives index 1, while "Quiet" is an unknown variant.
    if (name == install_mode_names[i]) {
      out = static_cast<WindowsUpdateInstallMode>(i);
      return {};
    }
  }
  return std::unexpected("unknown variant `" + name + "`, expected one of `basicUi`, `quiet`, `passive`");
}

std::expected<WindowsConfig, std::string> read_windows(const json& value) {
  WindowsConfig windows;
  auto given = json_fields::read_record(
      value, {"struct WindowsConfig", windows_fields, 0}, [&](std::size_t field, const json& member) -> Read {
        if (field == 0) {
          return json_fields::read_string_list(member, "installerArgs", windows.installer_args);
        }
        return read_install_mode(member, windows.install_mode);
      });
  if (!given) return std::unexpected(given.error());
  return windows;
}

Read read_endpoints(const json& value, std::vector<launcher::url::Url>& out) {
  // null is refused here, unlike for windows; an empty list passes and is turned down later by
  // UpdaterBuilder::build().
  if (!value.is_array()) return std::unexpected(json_fields::invalid_type(value, "a list of URLs", "endpoints"));
  for (const auto& element : value) {
    if (!element.is_string()) return std::unexpected(json_fields::invalid_type(element, "a URL string", "endpoints"));
    auto url = launcher::url::parse(element.get<std::string>());
    if (!url) return std::unexpected(url.error().reason);
    out.push_back(std::move(*url));
  }
  return {};
}

Read read_config_field(Config& config, std::size_t field, const json& value) {
  switch (field) {
    case Insecure:
      return json_fields::read_bool(value, config_fields[field].name, config.dangerous_insecure_transport_protocol);
    case InvalidCerts:
      return json_fields::read_bool(value, config_fields[field].name, config.dangerous_accept_invalid_certs);
    case InvalidHostnames:
      return json_fields::read_bool(value, config_fields[field].name, config.dangerous_accept_invalid_hostnames);
    case Endpoints:
      return read_endpoints(value, config.endpoints);
    case Pubkey:
      return json_fields::read_string(value, "pubkey", config.pubkey);
    case RequireSigned:
      return json_fields::read_bool(value, config_fields[field].name, config.require_signed_version);
    case Downgrades:
      return json_fields::read_bool(value, config_fields[field].name, config.allow_downgrades);
    // Only Windows is left for this branch; its value is handled below the switch.
    default:
      break;
  }
  // null counts as no windows section: the builder then leaves the installer arguments empty and
  // installer_command() uses the passive mode.
  if (value.is_null()) return {};
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(json_fields::invalid_type(value, "struct WindowsConfig or null", "windows"));
  }
  auto windows = read_windows(value);
  if (!windows) return std::unexpected(windows.error());
  config.windows = std::move(*windows);
  return {};
}

}  // namespace

Outcome<Config> Config::from_json(const json& value) {
  const auto json_error = [](std::string message) {
    return failure(UpdaterError::wrap(ErrorKind::Json, std::move(message)));
  };
  Config config;
  auto given = json_fields::read_record(
      value, {"struct Config", config_fields, config_fields.size()},
      [&](std::size_t field, const json& member) { return read_config_field(config, field, member); });
  if (!given) return json_error(given.error());
  // read_record() answers which fields were given, indexed like the table. A missing endpoints
  // member is no error at this point.
  if (!(*given)[Pubkey]) return json_error(json_fields::missing_field("pubkey"));
  // Needs the finished record, since the flag may stand behind the endpoints in the document.
  if (auto checked = check_endpoints(config.endpoints, config.dangerous_insecure_transport_protocol); !checked) {
    return json_error(checked.error().display());
  }
  return config;
}

Outcome<void> Config::check_endpoints(std::span<const launcher::url::Url> endpoints, bool insecure_allowed) {
  if (insecure_allowed) return {};
  for (const auto& endpoint : endpoints) {
    // One entry with another scheme refuses the whole list; this rule looks at nothing but the
    // scheme.
    if (endpoint.scheme != "https") return failure(UpdaterError(ErrorKind::InsecureEndpoint));
  }
  return {};
}

bool is_https_update_url(const launcher::url::Url& url) {
  // An https URL with a user name, a password or a fragment fails; port, path and query are free.
  return url.scheme == "https" && !url.host.empty() && url.username.empty() && url.password.empty() &&
         !url.fragment.has_value();
}

bool raw_endpoints_pass_address_rule(const json& entry) {
  // An entry without a list of endpoints holds no address that could break the rule; a wrong type
  // is reported by from_json().
  if (!entry.is_object()) return true;
  const auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array()) return true;
  for (const auto& element : *endpoints) {
    if (!element.is_string()) return false;
    const auto url = launcher::url::parse(element.get<std::string>());
    if (!url || !is_https_update_url(*url)) return false;
  }
  return true;
}

}  // namespace updater
