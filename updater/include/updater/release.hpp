#pragma once
// The release manifest that an update endpoint answers, and the choice of this build's download in it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/url.hpp"
#include "updater/error.hpp"
#include "updater/version.hpp"

namespace updater {

class Updater;

struct ReleaseManifestPlatform {
  launcher::url::Url url;
  std::string signature;  // Base64 text of a minisign signature file

  friend bool operator==(const ReleaseManifestPlatform&, const ReleaseManifestPlatform&) = default;
};

// One download for every platform: the manifest's top-level "url" and "signature".
struct DynamicRelease {
  ReleaseManifestPlatform download;
  friend bool operator==(const DynamicRelease&, const DynamicRelease&) = default;
};

// Downloads per platform key ("windows-x86_64-nsis"); keys compare byte for byte.
struct StaticRelease {
  std::map<std::string, ReleaseManifestPlatform> platforms;
  friend bool operator==(const StaticRelease&, const StaticRelease&) = default;
};

struct RemoteRelease {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text, checked when read
  std::variant<DynamicRelease, StaticRelease> data;

  // The object form, or the positional array form (version, notes, pub_date, platforms, url,
  // signature). A failure is a Json error carrying the reader's message.
  static Outcome<RemoteRelease> deserialize(const nlohmann::json& value);

  // PlatformNotFound naming `key` when a per-platform manifest has no entry for it.
  Outcome<launcher::url::Url> url_for(std::string_view key) const;
  Outcome<std::string> signature_for(std::string_view key) const;
};

// The kind of installer package this executable was shipped in.
enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis, None };

// The name used in URL templates and platform keys; "unknown" for None.
std::string_view package_kind_name(PackageKind kind);
// Reads a 27-character marker whose last three characters name the kind.
PackageKind package_kind_from_marker(std::string_view marker);
// This build's kind, read from the marker embedded in the executable.
PackageKind current_package_kind();

struct PlatformDownload {
  launcher::url::Url url;
  std::string signature;
};

// The target override alone, or "windows-<arch>-<kind>" then "windows-<arch>".
Outcome<PlatformDownload> select_release_platform(const Updater& updater, const RemoteRelease& release,
                                                  PackageKind kind);

}  // namespace updater
