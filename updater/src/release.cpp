/*
 * Parses an update announcement from JSON and picks the download, a URL with its signature, that
 * fits this installation. RemoteRelease::deserialize ends in one of two shapes: a map of platform
 * keys, or a single download that answers for any key. platform_for hides that difference, and
 * url_for and signature_for both go through it. select_release_platform tries the updater's
 * explicit target, or else keys built from the architecture and the package kind, which
 * current_package_kind reads from a marker in the binary.
 */
#include "updater/release.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "json_fields.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

using json_fields::Field;
using json_fields::Read;
using nlohmann::json;

// The order must match ReleaseField, whose values index both this table and the flags from
// read_record; it is also the element order when a release comes as an array. In an object the
// version may be spelled "name" instead.
constexpr std::array<Field, 6> release_fields = {
    {{"version", "name"}, {"notes"}, {"pub_date"}, {"platforms"}, {"url"}, {"signature"}}};
enum ReleaseField : std::size_t { VersionField, Notes, PubDate, Platforms, UrlField, SignatureField };

constexpr std::array<Field, 2> platform_fields = {{{"url"}, {"signature"}}};

// The packaging step overwrites the last three characters to name the package kind.
volatile const char package_kind_marker[] = "__LAUNCHER_BUNDLE_KIND__NSS";

Read read_url(const json& value, launcher::url::Url& out) {
  if (!value.is_string()) return std::unexpected(json_fields::invalid_type(value, "a URL string", "url"));
  auto url = launcher::url::parse(value.get<std::string>());
  if (!url) return std::unexpected(url.error().reason);
  out = std::move(*url);
  return {};
}

std::expected<ReleaseManifestPlatform, std::string> read_platform(const json& value) {
  ReleaseManifestPlatform platform;
  auto given = json_fields::read_record(value, {"struct ReleaseManifestPlatform", platform_fields, 2},
                                        [&](std::size_t field, const json& member) -> Read {
                                          if (field == 0) return read_url(member, platform.url);
                                          return json_fields::read_string(member, "signature", platform.signature);
                                        });
  if (!given) return std::unexpected(given.error());
  // An array has already been held to two elements, but an object may leave out a member, so both
  // flags are checked here.
  for (std::size_t i = 0; i < platform_fields.size(); ++i) {
    if (!(*given)[i]) return std::unexpected(json_fields::missing_field(platform_fields[i].name));
  }
  return platform;
}

Read read_platforms(const json& value, std::optional<StaticRelease>& out) {
  // Null leaves out empty, as if the field were absent, so deserialize falls back to url and
  // signature. An empty object instead gives a static release with no platforms.
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(json_fields::invalid_type(value, "a map", "platforms"));
  StaticRelease release;
  for (const auto& [key, entry] : value.items()) {
    auto platform = read_platform(entry);
    if (!platform) return std::unexpected(platform.error());
    release.platforms.emplace(key, std::move(*platform));
  }
  out = std::move(release);
  return {};
}

Read read_version(const json& value, Version& out) {
  if (!value.is_string()) return std::unexpected(json_fields::invalid_type(value, "a version string", "version"));
  const auto& text = value.get_ref<const std::string&>();
  // Leading v characters are dropped: "v1.2.3" is parsed as "1.2.3". For an empty text or one of
  // nothing but v's, find_first_not_of gives npos, and min cuts that to the size, since substr
  // throws on a start past the end.
  auto version = Version::parse(std::string_view(text).substr(std::min(text.find_first_not_of('v'), text.size())));
  if (!version) return std::unexpected(version.error());
  out = std::move(*version);
  return {};
}

Outcome<RemoteRelease> json_failure(std::string message) {
  return failure(UpdaterError::wrap(ErrorKind::Json, std::move(message)));
}

}  // namespace

Outcome<RemoteRelease> RemoteRelease::deserialize(const json& value) {
  RemoteRelease release;
  std::optional<StaticRelease> platforms;
  std::optional<launcher::url::Url> url;
  std::optional<std::string> signature;
  auto given =
      json_fields::read_record(value, {"struct RemoteRelease", release_fields, release_fields.size()},
                               [&](std::size_t field, const json& member) -> Read {
                                 switch (field) {
                                   case VersionField:
                                     return read_version(member, release.version);
                                   case Notes:
                                     return json_fields::read_optional_string(member, "notes", release.notes);
                                   case PubDate:
                                     return json_fields::read_optional_string(member, "pub_date", release.pub_date);
                                   case Platforms:
                                     return read_platforms(member, platforms);
                                   case UrlField:
                                     if (member.is_null()) return {};
                                     return read_url(member, url.emplace());
                                   default:
                                     return json_fields::read_optional_string(member, "signature", signature);
                                 }
                               });
  if (!given) return json_failure(given.error());
  if (!(*given)[VersionField]) return json_failure(json_fields::missing_field("version"));
  // The date is only checked here and stays as text in the release.
  if (release.pub_date) {
    if (!launcher::os::parse_rfc3339(*release.pub_date)) {
      return json_failure("invalid value for `pub_date`: the text is not an RFC 3339 date and time");
    }
  }
  // Platforms win: when they are given, a top-level url and signature are read and type-checked
  // but otherwise ignored. Without them, both must be present and not null.
  if (platforms) {
    release.data = std::move(*platforms);
  } else if (!url) {
    return json_failure("the `url` field was not set on the updater response");
  } else if (!signature) {
    return json_failure("the `signature` field was not set on the updater response");
  } else {
    release.data = DynamicRelease{{std::move(*url), std::move(*signature)}};
  }
  return release;
}

namespace {

// A dynamic release ignores the key. The pointer goes into the release and must not outlive it;
// url_for and signature_for copy the member out.
Outcome<const ReleaseManifestPlatform*> platform_for(const RemoteRelease& release, std::string_view key) {
  if (const auto* dynamic = std::get_if<DynamicRelease>(&release.data)) return &dynamic->download;
  const auto& platforms = std::get<StaticRelease>(release.data).platforms;
  const auto found = platforms.find(std::string(key));
  if (found == platforms.end()) return failure(UpdaterError::platform_not_found(std::string(key)));
  return &found->second;
}

}  // namespace

Outcome<launcher::url::Url> RemoteRelease::url_for(std::string_view key) const {
  const auto platform = platform_for(*this, key);
  if (!platform) return failure(platform.error());
  return (*platform)->url;
}

Outcome<std::string> RemoteRelease::signature_for(std::string_view key) const {
  const auto platform = platform_for(*this, key);
  if (!platform) return failure(platform.error());
  return (*platform)->signature;
}

// The enumerator's value is the index, so the names must stay in the order of PackageKind.
std::string_view package_kind_name(PackageKind kind) {
  constexpr std::array<std::string_view, 6> names = {"deb", "rpm", "appimage", "msi", "nsis", "unknown"};
  return names[static_cast<std::size_t>(kind)];
}

PackageKind package_kind_from_marker(std::string_view marker) {
  constexpr std::array<std::pair<std::string_view, PackageKind>, 5> suffixes = {{{"DEB", PackageKind::Deb},
                                                                                 {"RPM", PackageKind::Rpm},
                                                                                 {"APP", PackageKind::AppImage},
                                                                                 {"MSI", PackageKind::Msi},
                                                                                 {"NSS", PackageKind::Nsis}}};
  // 24 characters of prefix and 3 of kind make 27. The prefix text itself is not compared, just
  // the length and the ending; an ending not in the table gives None.
  if (marker.size() != 27) return PackageKind::None;
  for (const auto& [suffix, kind] : suffixes) {
    if (marker.ends_with(suffix)) return kind;
  }
  return PackageKind::None;
}

PackageKind current_package_kind() {
  // Read through the volatile object so the compiler cannot fold the marker before packaging edits it.
  std::string marker;
  // sizeof counts the terminating null, so i + 1 stops one short and yields 27 characters, the
  // length package_kind_from_marker demands.
  for (std::size_t i = 0; i + 1 < sizeof(package_kind_marker); ++i) marker += package_kind_marker[i];
  return package_kind_from_marker(marker);
}

Outcome<PlatformDownload> select_release_platform(const Updater& updater, const RemoteRelease& release,
                                                  PackageKind kind) {
  // An explicit target is the sole key tried, with no fallback, and its lookup error goes back
  // unchanged.
  if (const auto& target = updater.target()) {
    auto url = release.url_for(*target);
    if (!url) return failure(url.error());
    auto signature = release.signature_for(*target);
    if (!signature) return failure(signature.error());
    return PlatformDownload{std::move(*url), std::move(*signature)};
  }
  const auto base = "windows-" + std::string(updater.arch());
  std::vector<std::string> candidates;
  // The more specific key comes first: for arch "x86_64" and Nsis the order is
  // "windows-x86_64-nsis", then "windows-x86_64". A dynamic release already answers the first key.
  if (kind != PackageKind::None) candidates.push_back(base + "-" + std::string(package_kind_name(kind)));
  candidates.push_back(base);
  for (const auto& key : candidates) {
    auto url = release.url_for(key);
    auto signature = release.signature_for(key);
    // A failed lookup just moves on to the next key; the error after the loop carries the keys
    // that were tried.
    if (url && signature) return PlatformDownload{std::move(*url), std::move(*signature)};
  }
  return failure(UpdaterError::platforms_not_found(candidates));
}

}  // namespace updater
