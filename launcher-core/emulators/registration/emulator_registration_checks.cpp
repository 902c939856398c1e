// Whether a registered emulator may still be used: version, digests, the reviewed package of a standalone
// emulator, its data folder, the core and PPSSPP's save folder; and whether a profile's packages run here.
#include <algorithm>

#include "emulators/packages/emulator.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"

namespace launcher::emulator {
namespace {

namespace fs = std::filesystem;

std::unexpected<LauncherError> core_missing() {
  return fail(codes::CORE_MISSING, "Selecione o core exigido por este console.");
}

std::unexpected<LauncherError> architecture_mismatch() {
  return fail(codes::EMULATOR_ARCHITECTURE, "A arquitetura do binário não corresponde a este computador.");
}

// The package's digest is part of the path, so two releases with the same id but different digests
// get separate folders and neither overwrites the other.
fs::path package_folder(const fs::path& root, const EmulatorPackage& package) {
  return root / "emulators" / "packages" / package.id / package.sha256;
}

// The digest is the one the caller has just computed for the registered binary. Passing false
// limits the package check to path and digest, without verifying the installed package again. The
// stored data folder must then still pass verification for this binary and target.
Result<void> check_standalone(const EmulatorStorage& storage, const EmulatorProfile& profile,
                              const EmulatorRegistration& registration, std::string_view digest) {
  if (auto official = require_official_package(storage, registration.profile_id, registration.binary, digest, false);
      !official) {
    return official;
  }
  if (!registration.data_directory) {
    return fail(codes::SAVE_DIRECTORY_PENDING, "Prepare a pasta de dados deste emulador antes de jogar.");
  }
  return emulator_storage::verify_data_directory(storage.root, profile.kind, registration.binary, storage.target,
                                                 *registration.data_directory);
}

// The profile's need, the stored path and the stored digest must all be present or all be absent.
// A digest without a path, or a core for a profile that names none, is reported as a missing core.
// Only a complete set goes on to the architecture and digest checks.
Result<void> check_core(const EmulatorStorage& storage, const EmulatorProfile& profile,
                        const EmulatorRegistration& registration) {
  const bool needs_core = profile.core_name.has_value();
  if (!registration.core) {
    if (needs_core || registration.core_sha256) return core_missing();
    return {};
  }
  if (!needs_core || !registration.core_sha256) return core_missing();
  if (auto architecture = check_binary_architecture(storage, *registration.core, false); !architecture) {
    return architecture;
  }
  const auto digest = sha256_file(*registration.core);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != *registration.core_sha256)
    return fail(codes::CORE_CHANGED, "O core mudou. Prepare novamente este perfil.");
  return {};
}

Result<void> check_ppsspp_save_directory(const EmulatorStorage& storage, const EmulatorRegistration& registration) {
  const auto memstick = emulator_storage::ppsspp_memstick_directory(registration.binary, storage.target);
  if (!memstick) return std::unexpected(memstick.error());
  const auto location = emulator_storage::check_save_directory_location(storage.root, *memstick);
  if (!location) return std::unexpected(location.error());
  // The folder is worked out afresh and compared with the stored one. A registration that has no
  // stored folder differs from every path, so it too is reported as changed.
  if (registration.memstick_directory != *location) {
    return fail(codes::SAVE_DIRECTORY_CHANGED,
                "A pasta de saves do PPSSPP mudou. Prepare este perfil novamente antes de jogar.");
  }
  return {};
}

}  // namespace

// Returns the first failure, going from comparisons of stored values to checks that read files.
// Nothing is repaired or stored here; the remedy for a stale registration is to run the
// preparation again.
Result<void> check_registration_current(const EmulatorStorage& storage, const EmulatorRegistration& registration) {
  const auto profile = find_profile(registration.profile_id);
  if (!profile) return std::unexpected(profile.error());
  if (profile->core_name && !registration.core_identity_verified) {
    return fail(codes::CORE_IDENTITY, "Prepare este perfil novamente para verificar a identidade do core.");
  }
  // Decided before any file is read: an update of the reviewed version needs a new preparation anyway.
  if (registration.version != profile->version) {
    return fail(codes::EMULATOR_VERSION, "Prepare novamente este perfil após a atualização.");
  }
  if (auto architecture = check_binary_architecture(storage, registration.binary, standalone(profile->kind));
      !architecture) {
    return architecture;
  }
  const auto digest = sha256_file(registration.binary);
  if (!digest) return std::unexpected(digest.error());
  // The digest is compared with the one stored at registration, so any change to the binary's
  // content is noticed even when its path and stored version are the same.
  if (*digest != registration.binary_sha256) {
    return fail(codes::EMULATOR_CHANGED, "O emulador mudou. Selecione-o novamente para conferir sua versão.");
  }
  if (standalone(profile->kind)) {
    if (auto checked = check_standalone(storage, *profile, registration, *digest); !checked) return checked;
  }
  if (auto core = check_core(storage, *profile, registration); !core) return core;
  // The save folder is checked last, and only for PPSSPP; for the other kinds the registration is
  // current once the core check has passed.
  if (profile->kind == EmulatorKind::ppsspp) return check_ppsspp_save_directory(storage, registration);
  return {};
}

// Accepts only the profile's first package, at the place where the launcher installs it and with
// the listed binary digest. With verify set, the installed package is verified too, but only after
// these cheaper comparisons have succeeded.
Result<void> require_official_package(const EmulatorStorage& storage, std::string_view profile_id,
                                      const fs::path& executable, std::string_view sha256, bool verify) {
  const auto packages = emulator_install::select_profile_packages(profile_id, storage.target);
  if (!packages) return std::unexpected(packages.error());
  const auto required = [] {
    return fail(codes::PACKAGE_REQUIRED, "Prepare o pacote oficial revisado deste emulador pelo launcher.");
  };
  // The selection always starts with the emulator; an empty one leaves nothing to be official.
  if (packages->empty()) return required();
  const EmulatorPackage& package = packages->front();
  const fs::path folder = package_folder(storage.root, package);
  // Paths are compared as text, not by the file they reach, so a copy elsewhere is refused even if
  // its content is identical. Callers pass the canonical path or the one stored from it.
  if (executable != folder / "content" / package.entrypoint) return required();
  if (package.binary_sha256 != sha256) return required();
  if (!verify) return {};
  const auto verified = emulator_install::verify_installed_package(package, folder);
  if (!verified) return std::unexpected(verified.error());
  return {};
}

// Every package has to list the storage's target, and the first that does not decides the error.
// For macArm64, a package listing macArm64 passes, one listing only macX64 gives the Rosetta
// message, and one listing neither gives the architecture error.
Result<void> check_package_targets(const EmulatorStorage& storage, std::string_view profile_id) {
  const auto packages = emulator_install::select_profile_packages(profile_id, storage.target);
  if (!packages) return std::unexpected(packages.error());
  const PackageTarget target = storage.target;
  for (const EmulatorPackage& package : *packages) {
    const auto lists = [&](PackageTarget wanted) {
      return std::ranges::find(package.targets, wanted) != package.targets.end();
    };
    // Tested before the list, so an unsupported computer is refused whatever a package's targets
    // contain.
    if (target == PackageTarget::unsupported) return architecture_mismatch();
    if (lists(target)) continue;
    if (target == PackageTarget::macArm64 && lists(PackageTarget::macX64)) {
      return fail(codes::ROSETTA_REQUIRED,
                  "Este emulador é Intel e precisa do Rosetta neste Mac. Instale o Rosetta pelo macOS e confira a "
                  "preparação novamente.");
    }
    return architecture_mismatch();
  }
  return {};
}

}  // namespace launcher::emulator
