/*
 * Parses the package list and picks entries from it by profile or by id. The text is the
 * compiled-in list or an override guarded by a mutex, and each selection loads and parses it
 * again. Choosing by profile takes the emulator's name, version and core from the profile and
 * needs exactly one match per name. Results are returned as copies, because the parsed list they
 * come from ends with the call.
 */
#include "emulators/packages/emulator_install.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "emulators/packages/emulator_install_internal.hpp"

namespace launcher::emulator_install {
namespace {

std::mutex list_override_mutex;
std::optional<std::string> list_override;  // guarded by list_override_mutex

bool runs_on(const EmulatorPackage& package, PackageTarget target) {
  return std::ranges::find(package.targets, target) != package.targets.end();
}

std::unexpected<LauncherError> unavailable() {
  return fail(codes::PACKAGE_UNAVAILABLE, "Não há um pacote único revisado para este perfil e computador.");
}

}  // namespace

std::string package_list_text() {
  // The text is copied while the lock is held, so parsing can happen after its release without
  // seeing a concurrent change of the override.
  const std::lock_guard lock(list_override_mutex);
  return list_override ? *list_override : std::string(embedded_package_list);
}

namespace testing {

ScopedPackageList::ScopedPackageList(std::string text) {
  const std::lock_guard lock(list_override_mutex);
  // Keeping the replaced value lets instances nest, provided they are destroyed in reverse order:
  // an inner one puts back the outer one's text, and the outer one the state before it.
  previous_ = std::exchange(list_override, std::move(text));
}

ScopedPackageList::~ScopedPackageList() {
  const std::lock_guard lock(list_override_mutex);
  list_override = std::move(previous_);
}

}  // namespace testing

std::string_view emulator_display_name(emulator::EmulatorKind kind) {
  using emulator::EmulatorKind;
  // These names are compared with the list's entries character by character, so a different
  // spelling here would leave the profile without a package.
  switch (kind) {
    case EmulatorKind::retroArch:
      return "RetroArch";
    case EmulatorKind::ppsspp:
      return "PPSSPP";
    case EmulatorKind::melonDs:
      return "melonDS";
    case EmulatorKind::azahar:
      return "Azahar";
    case EmulatorKind::dolphin:
      return "Dolphin";
    case EmulatorKind::pcsx2:
      return "PCSX2";
    case EmulatorKind::cemu:
      return "Cemu";
    case EmulatorKind::eden:
      return "Eden";
    case EmulatorKind::rpcs3:
      return "RPCS3";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

Result<std::vector<EmulatorPackage>> load_package_manifest() {
  auto entries = read_package_list(package_list_text());
  if (!entries) return std::unexpected(LauncherError::from_json_error());
  return entries;
}

std::vector<const EmulatorPackage*> filter_packages(const std::vector<EmulatorPackage>& entries,
                                                    std::string_view wanted_name, std::string_view emulator_name,
                                                    std::string_view reviewed_version, PackageTarget target) {
  // The pointers refer to elements of `entries`, which must outlive them and stay unchanged.
  std::vector<const EmulatorPackage*> matches;
  for (const EmulatorPackage& entry : entries) {
    if (entry.name == wanted_name && runs_on(entry, target) &&
        (wanted_name != emulator_name || entry.version == reviewed_version)) {
      matches.push_back(&entry);
    }
  }
  return matches;
}

Result<std::vector<EmulatorPackage>> select_profile_packages(std::string_view profile_id, PackageTarget target) {
  const auto profile = emulator::find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  const auto entries = load_package_manifest();
  if (!entries) return std::unexpected(entries.error());
  const std::string_view emulator_name = emulator_display_name(profile->kind);
  std::vector<std::string_view> wanted{emulator_name};
  if (profile->core_name) wanted.push_back(*profile->core_name);

  std::vector<EmulatorPackage> selected;
  for (const std::string_view name : wanted) {
    auto matches = filter_packages(*entries, name, emulator_name, profile->version, target);
    // An Intel build runs on an Apple-silicon Mac, but only stands in where no native one is listed.
    if (matches.empty() && target == PackageTarget::macArm64) {
      // Tried only when there is no native match at all; two native matches do not lead here but
      // fail the next check.
      matches = filter_packages(*entries, name, emulator_name, profile->version, PackageTarget::macX64);
    }
    // No match and several matches are treated alike, and one such name fails the whole selection:
    // an emulator already chosen is not returned without its core.
    if (matches.size() != 1) return unavailable();
    selected.push_back(*matches.front());
  }
  return selected;
}

Result<EmulatorPackage> find_package(std::string_view package_id, PackageTarget target) {
  const auto entries = load_package_manifest();
  if (!entries) return std::unexpected(entries.error());
  const auto entry = std::ranges::find(*entries, package_id, &EmulatorPackage::id);
  if (entry == entries->end()) {
    return fail(codes::PACKAGE_UNKNOWN, "Este pacote não está na lista revisada do aplicativo.");
  }
  // The exception works in one direction only: a package listing just macArm64 is refused on
  // macX64.
  if (!runs_on(*entry, target) && !(target == PackageTarget::macArm64 && runs_on(*entry, PackageTarget::macX64))) {
    return fail(codes::EMULATOR_ARCHITECTURE, "Este pacote não corresponde a este computador.");
  }
  return *entry;
}

}  // namespace launcher::emulator_install
