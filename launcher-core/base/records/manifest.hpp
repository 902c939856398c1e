#pragma once
// How one game is installed: the artifacts to download, the file the emulator starts with, and the byte
// budget of the installation.
//
// The body of "/api/games/<id>/manifest" and the stored `manifest_json` text read with
// json::read<InstallManifest> and are written with json::write. Sizes above `max_count` refuse the read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/records/fields.hpp"

namespace launcher {

// The value is the archive kind the extractor takes.
enum class ArchiveFormat : std::uint8_t { raw = 0, zip = 1, sevenZip = 2, rar = 3 };

struct InstallArtifact {
  std::string id;
  std::string url;
  std::string file_name;
  ArchiveFormat format = ArchiveFormat::raw;
  std::optional<std::uint64_t> size_bytes;  // the member must be present; null when the manifest gives none
  std::optional<std::string> sha256;        // likewise

  friend bool operator==(const InstallArtifact&, const InstallArtifact&) = default;
};

// Equal when all fields are, strings byte for byte and the artifacts in the same order: that is how a
// queued, refreshed or installed manifest is recognised as the same one.
struct InstallManifest {
  std::uint8_t schema_version = 0;
  std::string game_id;
  std::string console_slug;
  std::string revision;
  std::vector<InstallArtifact> artifacts;
  std::string entrypoint;
  std::uint64_t max_expanded_bytes = 0;

  friend bool operator==(const InstallManifest&, const InstallManifest&) = default;
};

auto describe(json::Tag<ArchiveFormat>) -> json::Enumeration<ArchiveFormat, 4>;

inline auto describe(json::Tag<InstallArtifact>) {
  using A = InstallArtifact;
  return json::record<A>(json::closed, json::field("id", &A::id), json::field("url", &A::url),
                         json::field("fileName", &A::file_name), json::field("format", &A::format),
                         json::counted(json::nullable("sizeBytes", &A::size_bytes)),
                         json::nullable("sha256", &A::sha256));
}

inline auto describe(json::Tag<InstallManifest>) {
  using M = InstallManifest;
  return json::record<M>(json::closed, json::field("schemaVersion", &M::schema_version),
                         json::field("gameId", &M::game_id), json::field("consoleSlug", &M::console_slug),
                         json::field("revision", &M::revision), json::field("artifacts", &M::artifacts),
                         json::field("entrypoint", &M::entrypoint),
                         json::counted(json::field("maxExpandedBytes", &M::max_expanded_bytes)));
}

}  // namespace launcher
