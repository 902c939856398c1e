/*
 * Fetches a game's install manifest and decides whether a manifest and its artifact addresses may
 * be used. A fetch goes from the id through status, content type and size-limited body to parsing,
 * validation and the comparison of game ids, and the first step that fails decides the error.
 * Validation checks the manifest's own fields, then each artifact in turn, with one ArtifactChecks
 * carrying ids, names and total size from artifact to artifact, and last the entry point against
 * the whole list. No state outlives a call.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/console_profiles.hpp"
#include "base/install_path.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "queue/download_http.hpp"
#include "queue/download_http_internal.hpp"

namespace launcher::download_http {
namespace {

constexpr std::size_t manifest_limit = 1'048'576;
constexpr std::size_t max_artifacts = 32;
// 2^38 bytes, which is 256 GiB.
constexpr std::uint64_t max_expanded_bytes = std::uint64_t{1} << 38;
// 2^53 - 1, up to which a double holds every integer exactly. It bounds each artifact's size and
// also their sum.
constexpr std::uint64_t max_size_bytes = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t max_url_units = 8'192;
constexpr std::size_t max_file_name_units = 255;

LauncherError invalid_manifest() {
  return {codes::INVALID_MANIFEST, "O manifesto de instalação é inválido. Nenhum download foi iniciado."};
}

LauncherError invalid_manifest_response() {
  return {codes::INVALID_MANIFEST_RESPONSE,
          "Não foi possível obter o manifesto atualizado. O download anterior foi preservado."};
}

LauncherError invalid_download_response() {
  return {codes::INVALID_DOWNLOAD_RESPONSE,
          "A origem enviou uma resposta inconsistente. O arquivo parcial foi preservado; tente novamente ou "
          "reinicie o download."};
}

// The hyphenated form of a UUID in either letter case, and no other of its text forms.
bool is_hyphenated_uuid(std::string_view text) {
  // Any other form that parses still differs from the canonical text after lowering: one in
  // braces, for example, keeps its braces and fails, while upper-case digits pass.
  const auto uuid = os::Uuid::parse(text);
  if (!uuid) return false;
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return lower == uuid->to_string();
}

// Upper-case digits are refused, so a given hash has just one accepted spelling.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id becomes the name of the partial file, "<id>.part", so slashes, dots and upper case are
// left out.
bool is_artifact_id(std::string_view id) {
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  return !id.empty() && id.size() <= 64 && id.front() != '-' && std::ranges::all_of(id, allowed);
}

// UTF-16 code units of UTF-8 text: one per sequence, two for those beyond the Basic Multilingual Plane.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Continuation bytes (10xxxxxx) add nothing, and a lead byte from F0 up starts a four-byte
    // sequence, a surrogate pair in UTF-16. So C3 A9 ("é") counts 1 and F0 9F 98 80 (an emoji)
    // counts 2.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would lower "I" to a dotless "ı".
std::string unicode_lower(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower;
}

// Tracks what the artifacts already seen have claimed, so that each next one is checked against them.
struct ArtifactChecks {
  // Views into the manifest's own strings, so the manifest must outlive this object. The names
  // below are lowered copies and are owned.
  std::set<std::string_view> ids;
  std::set<std::string> names;
  std::uint64_t total_size = 0;

  Result<void> check(const InstallArtifact& artifact) {
    // insert both tests and records: its `second` is false when an earlier artifact already has
    // this id.
    if (!is_artifact_id(artifact.id) || !ids.insert(artifact.id).second) return std::unexpected(invalid_manifest());
    // "Game.iso" and "game.ISO" count as the same name, since they would be one file where the
    // file system ignores case.
    if (!names.insert(unicode_lower(artifact.file_name)).second) return std::unexpected(invalid_manifest());
    // The name must be a single path component, hence the test for a slash besides the relative
    // path rules below.
    if (artifact.file_name.find('/') != std::string::npos || utf16_units(artifact.file_name) > max_file_name_units) {
      return std::unexpected(invalid_manifest());
    }
    // A missing size is accepted and adds 0 to the total, but a stated size of 0 is refused.
    if (artifact.size_bytes && (*artifact.size_bytes == 0 || *artifact.size_bytes > max_size_bytes)) {
      return std::unexpected(invalid_manifest());
    }
    if (artifact.sha256 && !is_lower_hex(*artifact.sha256, 64)) return std::unexpected(invalid_manifest());
    if (auto path = install::validate_relative_path(artifact.file_name); !path) return path;
    if (auto address = validate_artifact_url(artifact.url); !address) return std::unexpected(address.error());
    // Each size is at most 2^53 - 1, so the sum of two cannot wrap.
    total_size += artifact.size_bytes.value_or(0);
    // Tested after each addition, so the total is back within the limit before the next size is
    // added.
    if (total_size > max_size_bytes) return std::unexpected(invalid_manifest());
    return {};
  }
};

// Where every artifact is a plain file, the entry point must be one of them; an archive may hold it.
bool entrypoint_reachable(const InstallManifest& manifest) {
  const auto& artifacts = manifest.artifacts;
  // With only raw artifacts and the entry point "game.iso", one of them must be called exactly
  // that, letter case included. A single artifact of another format is enough to accept any entry
  // point, as its contents are not known here.
  return std::ranges::any_of(artifacts, [](const auto& a) { return a.format != ArchiveFormat::raw; }) ||
         std::ranges::any_of(artifacts, [&](const auto& a) { return a.file_name == manifest.entrypoint; });
}

}  // namespace

Result<InstallManifest> fetch_install_manifest(const api::ApiClient& client, std::string_view game_id,
                                               const runtime::StopSignal& stop) {
  // The id is put into the request path as given; hexadecimal digits and hyphens need no escaping
  // there.
  if (!is_hyphenated_uuid(game_id)) return std::unexpected(invalid_download_response());
  auto request = client.get("/api/games/" + std::string(game_id) + "/manifest");
  if (!request) return std::unexpected(request.error());
  auto response = client.send(*request, stop);
  if (!response) return std::unexpected(manifest_transport_error(response.error()));

  const int status = response->status();
  // Asked before the general test for 200, so that a status it recognises keeps its own error.
  if (auto refused = api::access_status_error(status)) return std::unexpected(std::move(*refused));
  if (status == 404) {
    return fail(codes::MANIFEST_UNAVAILABLE, "Este jogo ainda não possui um manifesto de instalação disponível.");
  }
  if (status != 200) return std::unexpected(invalid_manifest_response());
  const auto content_type = header_text(*response, "content-type");
  if (!content_type) return std::unexpected(content_type.error());
  // An absent header is no failure of header_text: it arrives here as none, and this test decides
  // on it.
  if (!api::is_json_content_type(*content_type)) return std::unexpected(invalid_manifest_response());

  auto body = api::read_body(*response, manifest_limit);
  if (!body) {
    // Too large a body is blamed on the response; a read that broke off is reported like a failed
    // send.
    if (body.error().too_large) return std::unexpected(invalid_download_response());
    return std::unexpected(manifest_transport_error(body.error().failure));
  }
  auto manifest = json::read<InstallManifest>(*body);
  if (!manifest) return std::unexpected(LauncherError::from_json_error(manifest.error()));
  if (auto valid = validate_install_manifest(*manifest); !valid) return std::unexpected(valid.error());
  // Both ids may be in either letter case up to here, but this compares their text: an upper-case
  // request is a mismatch for a manifest that spells the same id in lower case.
  if (manifest->game_id != game_id) {
    return fail(codes::MANIFEST_GAME_MISMATCH,
                "O manifesto recebido pertence a outro jogo. O download anterior foi preservado.");
  }
  return manifest;
}

Result<void> validate_install_manifest(const InstallManifest& manifest) {
  // These fields are checked before any artifact is looked at, so a list of 33 is refused on its
  // count alone.
  if (manifest.schema_version != 1 || !is_hyphenated_uuid(manifest.game_id) ||
      !emulator::find_profile(manifest.console_slug) || !is_lower_hex(manifest.revision, 64) ||
      manifest.artifacts.empty() || manifest.artifacts.size() > max_artifacts || manifest.max_expanded_bytes == 0 ||
      manifest.max_expanded_bytes > max_expanded_bytes) {
    return std::unexpected(invalid_manifest());
  }
  if (auto path = install::validate_relative_path(manifest.entrypoint); !path) return path;
  ArtifactChecks checks;
  for (const auto& artifact : manifest.artifacts) {
    if (auto valid = checks.check(artifact); !valid) return valid;
  }
  if (!entrypoint_reachable(manifest)) return std::unexpected(invalid_manifest());
  return {};
}

Result<url::Url> validate_artifact_url(std::string_view address) {
  const auto refused = [] {
    return fail(codes::INVALID_ARTIFACT_URL, "A origem do arquivo precisa usar HTTPS e não pode conter credenciais.");
  };
  // The length is measured on the raw text, so an overlong address never reaches the parser.
  if (address.empty() || utf16_units(address) > max_url_units) return refused();
  auto parsed = url::parse(address);
  if (!parsed) return refused();
  // Only the three spellings of this computer a test or local mirror uses; other loopback forms are
  // not accepted for artifacts.
  const bool loopback = parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]";
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback)) return refused();
  // A user name or password counts only when not empty, whereas a fragment is refused by its mere
  // presence.
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return refused();
  return std::move(*parsed);
}

Result<std::optional<std::string>> header_text(const http::Response& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value) return std::nullopt;
  if (!api::is_header_text(*value)) return std::unexpected(invalid_download_response());
  return std::string(*value);
}

LauncherError manifest_transport_error(const http::Failure& failure) {
  constexpr char message[] = "Não foi possível consultar a instalação. Verifique a conexão e tente novamente.";
  // Only a timeout has a code of its own; every other kind of failure becomes the connection
  // error, with the same message to the user.
  if (failure.kind == http::FailureKind::timeout) return {codes::MANIFEST_TIMEOUT, message};
  return {codes::MANIFEST_CONNECTION, message};
}

}  // namespace launcher::download_http
