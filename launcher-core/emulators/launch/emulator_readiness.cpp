/*
 * Collects the reasons that keep a profile or a game from being played in one vector, to which the
 * helpers append in turn. check_readiness covers the profile: package targets, registration, PE
 * runner, data folder and system files. game_preparation looks up the game's console, runs those
 * checks with the game's entry point, then appends the game's own problems and sets the ready flag
 * again. A failure stored in the vector lets the later checks still run; one returned as
 * unexpected ends the whole computation.
 */
#include "emulators/launch/emulator_readiness.hpp"

#include <algorithm>
#include <string>

#include "base/install_path.hpp"
#include "catalog/store.hpp"
#include "emulators/launch/emulator_discs.hpp"
#include "emulators/launch/emulator_readiness_internal.hpp"
#include "emulators/profiles/emulator_import.hpp"
#include "emulators/profiles/emulator_import_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "emulators/system/emulator_system.hpp"
#include "install/install.hpp"
#include "os/pe_runner.hpp"

namespace launcher::emulator {
namespace fs = std::filesystem;
namespace {

// A profile whose emulator is a Windows program needs the PE runner: the registered emulator when it is
// one, and without a registration the one a Windows computer target prepares.
void add_runner_issue(const EmulatorStorage& storage, const std::optional<EmulatorRegistration>& registration,
                      std::vector<LauncherError>& issues) {
  // With a registration only its binary decides and the storage's target is ignored, so a
  // registered native program needs no runner even when the target is windowsX64.
  const bool windows_program =
      registration ? os::is_windows_program(registration->binary) : storage.target == PackageTarget::windowsX64;
  if (!windows_program) return;
  if (auto runner = os::find_pe_runner(); !runner) issues.push_back(runner.error());
}

// The standalone checks of the data folder, or the PPSSPP save folder, after the registration check.
void add_registration_issues(const EmulatorStorage& storage, const EmulatorProfile& profile,
                             const EmulatorRegistration& registration, const std::optional<fs::path>& entry_point,
                             std::vector<LauncherError>& issues) {
  const auto current = check_registration_current(storage, registration);
  if (!current) issues.push_back(current.error());
  // System files are looked at only for a current registration that has a data folder. The other
  // branch is also reached when the registration check failed, so a PPSSPP registration without a
  // save folder can add two issues in one call.
  if (current && standalone(profile.kind) && registration.data_directory) {
    auto system =
        emulator_system::check_system_files(profile, *registration.data_directory, storage.target, entry_point);
    // A check that could not be completed becomes one issue; a completed one contributes its whole
    // list, which may be empty.
    if (!system) {
      issues.push_back(system.error());
    } else {
      issues.insert(issues.end(), system->begin(), system->end());
    }
  } else if (profile.kind == EmulatorKind::ppsspp && !registration.memstick_directory) {
    issues.push_back({codes::SAVE_DIRECTORY_PENDING, "Confirme a pasta de saves do PPSSPP antes de jogar."});
  }
}

// Every RetroArch system file of the profile, stored under its listed name, must match its listed size and MD5.
void add_system_file_issues(const EmulatorStorage& storage, const EmulatorProfile& profile,
                            std::vector<LauncherError>& issues) {
  const fs::path folder = storage.root / "emulators" / "system" / profile.id;
  for (const SystemFileSpec& spec : system_file_specs(profile)) {
    const auto matches = md5_file(folder / spec.name, spec);
    // Any failure of md5_file counts as a missing file, whatever its cause. Only a file that was
    // read and did not match is reported as unknown.
    if (!matches) {
      issues.push_back({codes::SYSTEM_FILE_MISSING, "Importe o arquivo " + spec.name + " exigido por este console."});
    } else if (!*matches) {
      issues.push_back({codes::SYSTEM_FILE_UNKNOWN, "O arquivo " + spec.name + " não corresponde à versão conhecida."});
    }
  }
}

// The console of a game, installed or only in the catalog.
Result<std::string> game_profile_id(const EmulatorStorage& storage, std::string_view game_id) {
  // The result has two levels: an error means the installation could not be read and is returned,
  // while an empty optional means the game is not installed and sends the lookup on to the
  // catalog.
  const auto installation = install::read_installation(storage.store, game_id);
  if (!installation) return std::unexpected(installation.error());
  if (*installation) return (*installation)->manifest.console_slug;
  const auto detail = store::read_game_detail(storage.store, game_id);
  if (!detail) return std::unexpected(detail.error());
  return detail->game.console_slug;
}

// The entry point's format and the lists it names.
Result<void> add_game_issues(const EmulatorStorage& storage, std::string_view profile_id,
                             const Installation& installation, std::vector<LauncherError>& issues) {
  const auto profile = find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  const std::string& entry = installation.manifest.entrypoint;
  // A wrong format does not end the checks: the disc references below are still examined, so both
  // problems can show up together.
  if (std::ranges::find(profile->extensions, install::file_extension(entry)) == profile->extensions.end()) {
    issues.push_back({codes::ENTRYPOINT_UNSUPPORTED, "Este formato não é aceito pelo perfil do console."});
  }
  // The names come from the installation record, not from a listing of the content folder.
  std::vector<std::string> installed;
  installed.reserve(installation.files.size());
  for (const InstalledFile& file : installation.files) installed.push_back(file.path);
  const fs::path content = storage.root / installation.relative_path / "content";
  if (auto discs = check_disc_references(content, entry, installed); !discs) issues.push_back(discs.error());
  return {};
}

}  // namespace

Result<ProfileStatus> check_readiness(const EmulatorStorage& storage, std::string_view profile_id,
                                      const std::optional<fs::path>& entry_point) {
  const auto profile = find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  std::vector<LauncherError> issues;
  // Unlike a registration that cannot be loaded, a failure here is kept as an issue and the
  // remaining checks go on.
  if (auto targets = check_package_targets(storage, profile_id); !targets) issues.push_back(targets.error());
  const auto registration = load_registration(storage, profile_id);
  if (!registration) return std::unexpected(registration.error());
  add_runner_issue(storage, *registration, issues);
  // The outer result was handled above, so an empty optional here means that nothing is
  // registered. The core is then reported separately, and only for a profile that names one.
  if (!*registration) {
    issues.push_back({codes::EMULATOR_MISSING, "Selecione o emulador deste console."});
    if (profile->core_name) issues.push_back({codes::CORE_MISSING, "Selecione o core deste console."});
  } else {
    add_registration_issues(storage, *profile, **registration, entry_point, issues);
  }
  // Runs with or without a registration, so a user who has yet to select an emulator also learns
  // which system files are needed.
  add_system_file_issues(storage, *profile, issues);
  // Read while the vector still holds its issues, because the next line moves them into the
  // result.
  const bool ready = issues.empty();
  return ProfileStatus{std::string(profile_id), ready, std::move(issues)};
}

Result<ProfileStatus> profile_status(const EmulatorStorage& storage, std::string_view profile_id) {
  return check_readiness(storage, profile_id, std::nullopt);
}

Result<ProfileStatus> game_preparation(const EmulatorStorage& storage, std::string_view game_id) {
  const auto profile_id = game_profile_id(storage, game_id);
  if (!profile_id) return std::unexpected(profile_id.error());
  // Held, not returned: a game that is missing or changed still gets its profile's issues.
  const auto verified = install::load_verified_installation(storage.store, storage.root, game_id);
  // Stays empty when verification failed, so the profile is then judged as it would be without a
  // game.
  std::optional<fs::path> entry_point;
  if (verified) entry_point = storage.root / verified->relative_path / "content" / verified->manifest.entrypoint;
  auto status = check_readiness(storage, *profile_id, entry_point);
  if (!status) return status;
  if (!verified) {
    // The format and disc checks need a verified manifest and file list, so a failed verification
    // stands alone as the game's issue.
    status->issues.push_back(verified.error());
  } else if (auto game = add_game_issues(storage, *profile_id, *verified, status->issues); !game) {
    return std::unexpected(game.error());
  }
  // check_readiness set the flag from the profile's issues alone. With none there and one disc
  // problem appended here, it has to change from true to false.
  status->ready = status->issues.empty();
  return status;
}

}  // namespace launcher::emulator
