#pragma once
// The updater record, its builder, the release check and the package download.
//
//   auto updater = UpdaterBuilder({"Launcher", current_version}, config)
//                      .set_client_settings(configure_update_client)
//                      .build();
//   auto found = updater->check(stop);          // no update, an Update, or an UpdaterError
//   auto package = (*found)->download(on_chunk, on_finish, stop);   // verified bytes
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "runtime/stop_signal.hpp"
#include "updater/config.hpp"
#include "updater/error.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

namespace updater {

// Header names and values in insertion order; a name may hold several values.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the updater asks of the HTTPS client for one request. The client settings function receives
// it last and may change anything in it.
struct ClientConfig {
  std::string user_agent;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;  // longest wait for the next piece of the answer
  std::optional<launcher::url::Url> proxy;                // every scheme through it
  bool no_proxy = false;
  bool follow_redirects = true;
  bool https_only = false;                       // a URL of another scheme fails before any connection is made
  std::optional<std::filesystem::path> ca_file;  // trust only this CA instead of the system's (tests)
};

using VersionRule = std::function<bool(const Version& current, const RemoteRelease& release)>;
using BeforeExitHook = std::function<void()>;
using ClientSettings = std::function<ClientConfig(ClientConfig)>;

// The application's client settings: no redirects, https only, connect 5 s, read gap 15 s, total 180 s.
ClientConfig configure_update_client(ClientConfig config);

// The release is newer than the running version.
bool newer_version_only(const Version& current, const RemoteRelease& release);
// The release differs from the running version in anything, build metadata included.
bool any_other_version(const Version& current, const RemoteRelease& release);

inline constexpr std::uint64_t default_release_limit = 1024 * 1024;
inline constexpr std::uint64_t default_package_limit = 256 * 1024 * 1024;

// What an Updater hands on to every Update it finds.
struct UpdateContext {
  Config settings;
  std::string app_name;
  Headers headers;
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<launcher::url::Url> proxy;
  bool no_proxy = false;
  std::filesystem::path extract_dir;
  std::vector<std::string> installer_args;
  std::vector<std::string> process_args;
  ClientSettings client_settings;
  std::uint64_t release_limit = default_release_limit;
  std::uint64_t package_limit = default_package_limit;
  BeforeExitHook before_exit;
  bool relaunch_after_install = true;
};

// Called once per accepted body chunk with its length and the declared body length, if any.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishCallback = std::function<void()>;

// The installer's program and its parameter text (the arguments joined by single blanks).
struct InstallerCommand {
  std::string program;
  std::string parameters;
};

// How an installer is started and how the process ends after a successful start. The application uses
// `installer_runner_start()`; tests record the command and the exit instead.
struct InstallerStart {
  std::function<Outcome<void>(const InstallerCommand&)> start;
  std::function<void()> exit_process;
  std::function<void(std::string_view line)> debug;  // diagnostic lines; empty: none are kept
};

// Starts the program named by LAUNCHER_INSTALLER_RUNNER with the installer program and the parameter
// text as its two arguments, detached; the process then ends with exit code 0.
InstallerStart installer_runner_start();

struct Update {
  UpdateContext context;  // without the check's request time-out
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  nlohmann::json raw_manifest;
  launcher::url::Url download_url;
  std::string signature;
  std::string target;

  // Fetches the package into memory and answers it once its signature and signed version verify.
  // After `stop` is requested no callback runs again.
  Outcome<std::vector<std::uint8_t>> download(const ChunkCallback& on_chunk, const FinishCallback& on_finish,
                                              const launcher::runtime::StopSignal& stop = {}) const;

  // Puts the package's installer into a new temporary folder and starts it; after a successful start
  // the before-exit hook runs and the process ends, so this returns only with an error.
  Outcome<void> install(std::span<const std::uint8_t> package,
                        const InstallerStart& how = installer_runner_start()) const;
};

class UpdaterBuilder;

class Updater {
 public:
  // No update (nullopt), an Update, or an error. A stop abandons the check at its current wait.
  Outcome<std::optional<Update>> check(const launcher::runtime::StopSignal& stop = {}) const;

  const UpdateContext& context() const { return context_; }
  const std::vector<launcher::url::Url>& endpoints() const { return endpoints_; }
  const std::optional<std::string>& target() const { return target_; }
  const Version& current_version() const { return current_version_; }
  std::string_view arch() const { return "x86_64"; }
  bool has_version_rule() const { return static_cast<bool>(version_rule_); }

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  UpdateContext context_;
  std::vector<launcher::url::Url> endpoints_;
  std::optional<std::string> target_;
  Version current_version_;
  VersionRule version_rule_;
};

// The application's identity as its package information gives it.
struct AppInfo {
  std::string name;
  Version version;
};

// A value: each setter takes the builder and gives it back changed; build() consumes it.
class UpdaterBuilder {
 public:
  UpdaterBuilder(AppInfo app, Config settings);

  // Replaces every earlier value of `name`; HttpBuild when the name or value is not valid for HTTP.
  Outcome<UpdaterBuilder> set_header(std::string_view name, std::string_view value) &&;
  UpdaterBuilder replace_headers(Headers headers) &&;
  UpdaterBuilder remove_all_headers() &&;
  UpdaterBuilder set_request_timeout(std::chrono::milliseconds timeout) &&;
  UpdaterBuilder set_proxy_url(launcher::url::Url proxy) &&;
  UpdaterBuilder set_target_override(std::string target) &&;
  UpdaterBuilder set_public_key(std::string pubkey) &&;
  UpdaterBuilder add_process_arguments(std::vector<std::string> arguments) &&;
  UpdaterBuilder set_version_rule(VersionRule rule) &&;
  UpdaterBuilder allow_any_version_change() &&;
  UpdaterBuilder on_before_exit(BeforeExitHook hook) &&;
  UpdaterBuilder set_client_settings(ClientSettings settings) &&;
  UpdaterBuilder set_size_limits(std::uint64_t release_limit, std::uint64_t package_limit) &&;

  Outcome<Updater> build() &&;

 private:
  Updater updater_;  // filled in by the setters, completed by build()
};

// Header names are HTTP tokens; values hold no control characters other than tab.
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

}  // namespace updater
