#pragma once
// The reviewed emulator packages and what preparing one leaves behind, the emulator registered for a
// console profile, and the readiness and listing answers sent to the front end.
//
// The package list reads and writes with read_package_list and write_package_list, "receipt.json" of a
// prepared package with json::read<PackageReceipt>, and the column `registration_json` with
// json::read<EmulatorRegistration>.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/records/fields.hpp"
#include "base/records/installation.hpp"

namespace launcher {

// A kind of machine. A text the list does not know refuses the list; it never reads as `unsupported`.
enum class PackageTarget : std::uint8_t { macArm64, macX64, windowsX64, unsupported };

// One entry of the embedded package list. The reader checks only the shape: digests, addresses, paths,
// formats and dates are judged where a package is prepared.
struct EmulatorPackage {
  std::string id;
  std::string name;     // emulator name or libretro core name
  std::string version;  // selected only when equal to the profile's reviewed version
  std::vector<PackageTarget> targets;
  std::string url;
  std::string format;  // free text here: "zip", "7z", "tar.xz", "dmg", ...
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::uint64_t max_expanded_bytes = 0;
  std::string entrypoint;
  std::optional<std::string> binary_sha256;
  std::optional<std::string> bundle_root;
  std::map<std::string, std::string> links;  // link path -> relative target
  std::string license;
  std::string source;
  std::string observed_at;  // free text: an HTTP date or YYYY-MM-DD

  friend bool operator==(const EmulatorPackage&, const EmulatorPackage&) = default;
};

// The reviewed package list: a JSON array of entries, each with an id of its own (a repeated id refuses
// the list, named in the message). Reading takes any strict JSON layout; writing gives the list's own
// text form: CRLF line ends, two-space indentation, every member of an entry (and every link) on its own
// line, `targets` on one line.
Result<std::vector<EmulatorPackage>> read_package_list(std::string_view text);
Result<std::string> write_package_list(const std::vector<EmulatorPackage>& entries);

// A package archive the user picked, to be imported instead of downloaded.
struct EmulatorPackageSource {
  std::string package_id;
  std::filesystem::path source;

  friend bool operator==(const EmulatorPackageSource&, const EmulatorPackageSource&) = default;
};

// "receipt.json" beside a prepared package.
struct PackageReceipt {
  std::string package_id;
  std::string archive_sha256;
  std::vector<InstalledFile> files;
  std::map<std::string, std::string> links;

  friend bool operator==(const PackageReceipt&, const PackageReceipt&) = default;
};

// The emulator prepared for one console profile.
struct EmulatorRegistration {
  std::string profile_id;
  std::filesystem::path binary;
  std::optional<std::filesystem::path> core;
  std::string version;
  std::string binary_sha256;
  std::optional<std::string> core_sha256;
  bool core_identity_verified = false;
  std::optional<std::filesystem::path> memstick_directory;  // PPSSPP only
  std::optional<std::filesystem::path> data_directory;      // standalone emulators whose data is managed

  friend bool operator==(const EmulatorRegistration&, const EmulatorRegistration&) = default;
};

// Readiness of a profile, alone or for one installed game.
struct ProfileStatus {
  std::string profile_id;
  bool ready = false;  // true exactly when `issues` is empty
  std::vector<LauncherError> issues;

  // Makes the status not ready and lists `issue` unless one with the same code and message is already there.
  void add_issue(LauncherError issue);

  friend bool operator==(const ProfileStatus&, const ProfileStatus&) = default;
};

// One item of the profile listing.
struct EmulatorProfileEntry {
  emulator::EmulatorProfile profile;
  std::optional<EmulatorRegistration> registration;
  ProfileStatus status;
  std::vector<EmulatorPackage> packages;
  bool can_configure = false;

  friend bool operator==(const EmulatorProfileEntry&, const EmulatorProfileEntry&) = default;
};

inline auto describe(json::Tag<PackageTarget>) {
  return json::enumeration<PackageTarget>({{PackageTarget::macArm64, "macArm64"},
                                           {PackageTarget::macX64, "macX64"},
                                           {PackageTarget::windowsX64, "windowsX64"},
                                           {PackageTarget::unsupported, "unsupported"}});
}

inline auto describe(json::Tag<EmulatorPackage>) {
  using P = EmulatorPackage;
  return json::record<P>(
      json::closed, json::field("id", &P::id), json::field("name", &P::name), json::field("version", &P::version),
      json::field("targets", &P::targets), json::field("url", &P::url), json::field("format", &P::format),
      json::counted(json::field("sizeBytes", &P::size_bytes)), json::field("sha256", &P::sha256),
      json::counted(json::field("maxExpandedBytes", &P::max_expanded_bytes)), json::field("entrypoint", &P::entrypoint),
      json::field("binarySha256", &P::binary_sha256), json::field("bundleRoot", &P::bundle_root),
      json::field("links", &P::links), json::field("license", &P::license), json::field("source", &P::source),
      json::field("observedAt", &P::observed_at));
}

inline auto describe(json::Tag<EmulatorPackageSource>) {
  return json::record<EmulatorPackageSource>(json::closed, json::field("packageId", &EmulatorPackageSource::package_id),
                                             json::field("source", &EmulatorPackageSource::source));
}

inline auto describe(json::Tag<PackageReceipt>) {
  return json::record<PackageReceipt>(json::closed, json::field("packageId", &PackageReceipt::package_id),
                                      json::field("archiveSha256", &PackageReceipt::archive_sha256),
                                      json::field("files", &PackageReceipt::files),
                                      json::field("links", &PackageReceipt::links));
}

// A row without `coreIdentityVerified` reads as unverified, so a core-based profile asks to be prepared
// again rather than trusting a core nobody checked.
inline auto describe(json::Tag<EmulatorRegistration>) {
  using R = EmulatorRegistration;
  return json::record<R>(json::closed, json::field("profileId", &R::profile_id), json::field("binary", &R::binary),
                         json::field("core", &R::core), json::field("version", &R::version),
                         json::field("binarySha256", &R::binary_sha256), json::field("coreSha256", &R::core_sha256),
                         json::with_default("coreIdentityVerified", &R::core_identity_verified, false),
                         json::field("memstickDirectory", &R::memstick_directory),
                         json::field("dataDirectory", &R::data_directory));
}

// Only written: nothing reads a status or an entry back.
inline auto describe(json::Tag<ProfileStatus>) {
  return json::record<ProfileStatus>(json::closed, json::field("profileId", &ProfileStatus::profile_id),
                                     json::field("ready", &ProfileStatus::ready),
                                     json::field("issues", &ProfileStatus::issues));
}

inline auto describe(json::Tag<EmulatorProfileEntry>) {
  using E = EmulatorProfileEntry;
  return json::record<E>(json::closed, json::field("profile", &E::profile),
                         json::field("registration", &E::registration), json::field("status", &E::status),
                         json::field("packages", &E::packages), json::field("canConfigure", &E::can_configure));
}

}  // namespace launcher
