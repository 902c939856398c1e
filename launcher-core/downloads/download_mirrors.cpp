/*
 * Finds alternative download addresses for an artifact kept on the archive host. The stored
 * manifest gives the artifact's address, which is split into an identifier and a path; two
 * metadata requests then give the servers and the folder, and each acceptable server yields one
 * candidate. Values from the answers are checked before they become part of an address. A library
 * error or an unknown artifact is an error, while other obstacles on the way give an empty list.
 */
#include "downloads/download_mirrors.hpp"

#include <algorithm>
#include <chrono>

#include "base/json.hpp"
#include "base/url.hpp"
#include "catalog/api.hpp"
#include "downloads/download_mirrors_internal.hpp"
#include "downloads/download_transfer_internal.hpp"
#include "queue/download_http.hpp"
#include "queue/download_retry.hpp"
#include "queue/download_store.hpp"

namespace launcher::download_http {
namespace {

constexpr std::string_view download_prefix = "/download/";
constexpr std::size_t max_metadata_redirects = 10;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Also true for an empty text, so callers that need content test for that separately.
bool consists_of(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(text,
                             [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // Changes only A to Z, so the result does not depend on the locale.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return lower;
}

// The parts of an artifact address of the archive host that its mirrors serve under their own folder.
struct HostedArtifact {
  std::string scheme;
  std::string identifier;
  std::string remainder;  // the path after the identifier and its "/", percent-encoding kept
};

// Gives nothing unless the address has the expected host and form. The path
// "/download/item/disc/a.iso" splits into the identifier "item" and the remainder "disc/a.iso".
std::optional<HostedArtifact> hosted_artifact(std::string_view address, const ArchiveHostSettings& settings) {
  const auto parsed = url::parse(address);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  // An explicit port is part of the comparison, so the configured host must name it in the same
  // way.
  const std::string authority = parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  if (authority != settings.host || !parsed->path.starts_with(download_prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(parsed->path).substr(download_prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  HostedArtifact hosted{parsed->scheme, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  // The identifier goes into the metadata address unescaped, so a character such as "%" or "?"
  // rules the artifact out.
  if (hosted.identifier.empty() || !consists_of(hosted.identifier, "-._")) return std::nullopt;
  // A member inside a zip file on the host has no counterpart on the mirrors.
  if (hosted.remainder.empty() || ascii_lower(hosted.remainder).find(".zip/") != std::string::npos) {
    return std::nullopt;
  }
  return hosted;
}

std::optional<nlohmann::json> fetch_metadata(const http::Client& client, const ArchiveHostSettings& settings,
                                             const std::string& identifier, std::string_view name) {
  auto address = url::parse(settings.base_address + "/metadata/" + identifier + "/" + std::string(name));
  if (!address) return std::nullopt;
  return read_json_response(client, http::Request{std::move(*address), {{"accept", "application/json"}}});
}

// The folder is pasted between server and file path: it must start the path with a slash and may
// not hold characters that would begin a query or a fragment.
bool usable_dir(const nlohmann::json& dir) {
  if (!dir.is_string()) return false;
  const auto& text = dir.get_ref<const std::string&>();
  return text.starts_with('/') && consists_of(text, "-._/");
}

// Slashes and "@" are not among the allowed characters, so the text cannot bring along a path or
// user information, and the suffix check then applies to the end of the whole authority.
bool usable_server(const nlohmann::json& server, std::string_view suffix) {
  if (!server.is_string()) return false;
  const auto& text = server.get_ref<const std::string&>();
  return !text.empty() && consists_of(text, "-.:_") && text.ends_with(suffix);
}

}  // namespace

// One missing setting turns the mirror lookup off as a whole.
std::optional<ArchiveHostSettings> builtin_archive_host() {
  ArchiveHostSettings settings{LAUNCHER_ARCHIVE_HOST, LAUNCHER_ARCHIVE_BASE, LAUNCHER_ARCHIVE_MIRROR_SUFFIX};
  if (settings.host.empty() || settings.base_address.empty() || settings.mirror_suffix.empty()) return std::nullopt;
  return settings;
}

// Gives the "result" member of a JSON object, or nothing on a failed request, an error status, a
// body that cannot be read within the limit, or any other shape.
std::optional<nlohmann::json> read_json_response(const http::Client& client, const http::Request& request) {
  auto response = client.send(request);
  if (!response || (response->status() >= 400 && response->status() <= 599)) return std::nullopt;
  const auto body = api::read_body(*response, metadata_body_limit);
  if (!body) return std::nullopt;
  // The strict reader refuses what the lenient parser would let through (byte-order mark, deep nesting).
  json::Reader strict;
  if (!strict.load(*body)) return std::nullopt;
  // Parsing without exceptions reports a failure as a discarded value, which is tested next.
  auto value = nlohmann::json::parse(*body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto result = value.find("result");
  if (result == value.end()) return std::nullopt;
  return std::move(*result);
}

Result<std::vector<std::string>> resolve_archive_mirrors(const LibraryStore& store, std::string_view job_id,
                                                         std::string_view artifact_id,
                                                         const ArchiveHostSettings& settings) {
  const auto manifest = download_store::load_job_manifest(store, job_id);
  if (!manifest) return std::unexpected(manifest.error());
  const auto artifact =
      std::ranges::find_if(manifest->artifacts, [&](const InstallArtifact& a) { return a.id == artifact_id; });
  if (artifact == manifest->artifacts.end()) return std::unexpected(invalid_response_error());

  std::vector<std::string> mirrors;
  const auto hosted = hosted_artifact(artifact->url, settings);
  if (!hosted) return mirrors;
  http::ClientSettings client_settings;
  client_settings.connect_timeout = std::chrono::seconds(10);
  client_settings.total_timeout = std::chrono::seconds(20);
  client_settings.redirect_policy = [](const url::Url& next, const std::vector<url::Url>& visited) {
    // The first address and at most 10 redirects; an answer that came over TLS never sends us to plain HTTP.
    const bool leaves_tls = visited.back().scheme == "https" && next.scheme != "https";
    // The list of visited addresses includes the first one: at the tenth redirect it holds 10 and
    // passes, at the eleventh it holds 11 and the redirect is refused.
    return visited.size() <= max_metadata_redirects && !leaves_tls;
  };
  apply_test_client(settings.test_client, client_settings);
  const auto client = http::Client::create(std::move(client_settings));
  if (!client) return mirrors;

  const auto servers = fetch_metadata(*client, settings, hosted->identifier, "workable_servers");
  const auto dir = fetch_metadata(*client, settings, hosted->identifier, "dir");
  if (!servers || !dir || !usable_dir(*dir)) return mirrors;
  if (!servers->is_array()) return mirrors;
  for (const auto& server : *servers) {
    // An unusable entry is skipped on its own; the other servers still count, in the order given.
    if (!usable_server(server, settings.mirror_suffix)) continue;
    std::string candidate =
        hosted->scheme + "://" + server.get<std::string>() + dir->get<std::string>() + "/" + hosted->remainder;
    // The assembled address must also pass the check for artifact addresses before it is offered.
    if (validate_artifact_url(candidate)) mirrors.push_back(std::move(candidate));
  }
  return mirrors;
}

}  // namespace launcher::download_http
