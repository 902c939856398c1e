#pragma once
// The updater's settings record, read from the "updater" member of the application's plugin settings.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/url.hpp"
#include "updater/error.hpp"

namespace updater {

enum class WindowsUpdateInstallMode { BasicUi, Quiet, Passive };

struct WindowsConfig {
  std::vector<std::string> installer_args;
  WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::Passive;

  friend bool operator==(const WindowsConfig&, const WindowsConfig&) = default;
};

struct Config {
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::vector<launcher::url::Url> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  std::optional<WindowsConfig> windows;

  // The object form (camelCase names or their kebab-case aliases) or the positional array form.
  // Every failure, the https rule included, is a Json error carrying the reader's message.
  static Outcome<Config> from_json(const nlohmann::json& value);

  // Every endpoint uses https unless insecure transport is allowed; fails with InsecureEndpoint.
  static Outcome<void> check_endpoints(std::span<const launcher::url::Url> endpoints, bool insecure_allowed);

  friend bool operator==(const Config&, const Config&) = default;
};

// The application's address rule for update URLs: scheme exactly "https", a host, no user name, no
// password, no fragment (an empty "#" counts).
bool is_https_update_url(const launcher::url::Url& url);

// The look at the raw settings entry that comes before reading it: when it has an "endpoints" list,
// every element must be a string that parses as a URL and passes the address rule. Any other shape
// passes here and is left to the reading.
bool raw_endpoints_pass_address_rule(const nlohmann::json& entry);

}  // namespace updater
