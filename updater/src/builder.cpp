/*
 * Fills in an Updater step by step and hands it over finished. The builder holds a private
 * Updater; the setters change that object and give the whole builder back by move, so calls chain
 * on a temporary, and a named builder must be passed on with std::move. build() comes last: it
 * adds the endpoint list and the extraction folder and moves the Updater out. The header checks
 * guard set_header(), and the free functions near the top supply ready-made client settings and
 * version rules for the setters.
 */
#include <algorithm>

#include "os/self_exe.hpp"
#include "transfer.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace {

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_header_name(std::string_view name) {
  // all_of answers true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20; the
    // cast lets bytes from 0x80 up pass.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

ClientConfig configure_update_client(ClientConfig config) {
  using std::chrono::seconds;
  config.follow_redirects = false;
  config.https_only = true;
  config.connect_timeout = seconds(5);
  config.read_timeout = seconds(15);
  config.total_timeout = seconds(180);
  return config;
}

bool newer_version_only(const Version& current, const RemoteRelease& release) { return release.version > current; }

// Equality compares the build metadata too, so 1.2.0+1 against 1.2.0+2 is a change, and so is an
// older version.
bool any_other_version(const Version& current, const RemoteRelease& release) { return release.version != current; }

UpdaterBuilder::UpdaterBuilder(AppInfo app, Config settings) {
  auto& context = updater_.context_;
  context.app_name = std::move(app.name);
  // Copied before settings is moved away on the next line; without a windows section the list
  // stays empty.
  if (settings.windows) context.installer_args = settings.windows->installer_args;
  context.settings = std::move(settings);
  updater_.current_version_ = std::move(app.version);
}

Outcome<UpdaterBuilder> UpdaterBuilder::set_header(std::string_view name, std::string_view value) && {
  // Both checks come before the first change, so a refused header leaves the builder as it was.
  if (!is_header_name(name)) return failure(UpdaterError::wrap(ErrorKind::HttpBuild, "invalid HTTP header name"));
  if (!is_header_value(value)) return failure(UpdaterError::wrap(ErrorKind::HttpBuild, "failed to parse header value"));
  auto& headers = updater_.context_.headers;
  std::erase_if(headers, [&](const auto& header) { return transfer::same_header_name(header.first, name); });
  headers.emplace_back(name, value);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::replace_headers(Headers headers) && {
  updater_.context_.headers = std::move(headers);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::remove_all_headers() && {
  updater_.context_.headers.clear();
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_request_timeout(std::chrono::milliseconds timeout) && {
  updater_.context_.request_timeout = timeout;
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_proxy_url(launcher::url::Url proxy) && {
  updater_.context_.proxy = std::move(proxy);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_target_override(std::string target) && {
  updater_.target_ = std::move(target);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_public_key(std::string pubkey) && {
  updater_.context_.settings.pubkey = std::move(pubkey);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::add_process_arguments(std::vector<std::string> arguments) && {
  auto& args = updater_.context_.process_args;
  // Calls add up. installer_command() skips the first string of the whole list, so what the
  // relaunched application is to get starts at the second.
  args.insert(args.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_version_rule(VersionRule rule) && {
  // An empty rule makes check() fall back to newer_version_only().
  updater_.version_rule_ = std::move(rule);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::allow_any_version_change() && {
  return std::move(*this).set_version_rule(any_other_version);
}

UpdaterBuilder UpdaterBuilder::on_before_exit(BeforeExitHook hook) && {
  updater_.context_.before_exit = std::move(hook);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_client_settings(ClientSettings settings) && {
  updater_.context_.client_settings = std::move(settings);
  return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::set_size_limits(std::uint64_t release_limit, std::uint64_t package_limit) && {
  updater_.context_.release_limit = release_limit;
  updater_.context_.package_limit = package_limit;
  return std::move(*this);
}

Outcome<Updater> UpdaterBuilder::build() && {
  // Copied, not moved: the settings in the context keep their list, and each Update carries them
  // on.
  updater_.endpoints_ = updater_.context_.settings.endpoints;
  if (updater_.endpoints_.empty()) return failure(UpdaterError(ErrorKind::NoEndpoints));
  const auto executable = launcher::os::self_exe_path();
  if (!executable) return failure(UpdaterError::io(executable.error()));
  if (!executable->has_parent_path()) return failure(UpdaterError(ErrorKind::NoExtractPath));
  updater_.context_.extract_dir = executable->parent_path();
  return std::move(updater_);
}

}  // namespace updater
