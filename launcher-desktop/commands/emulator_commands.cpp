/*
 * Lists the built-in emulator profiles with their state, and runs the commands that register,
 * prepare or import emulator files. Each entry combines status, packages, registration and a trial
 * launch configuration. The commands that change files hold an operation guard until they return.
 * Package preparation also takes package_lock and follows package_cancel, a value in the
 * application state through which another thread can stop it.
 */
#include "commands/emulator_commands.hpp"

#include "base/console_profiles.hpp"
#include "commands/local_task.hpp"
#include "emulators/launch/emulator_launch.hpp"
#include "emulators/launch/emulator_readiness.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/profiles/emulator_import.hpp"
#include "emulators/profiles/emulator_install_profile.hpp"
#include "emulators/registration/emulator_registration.hpp"

namespace launcher::commands {
namespace {

// The two values written to package_cancel: a preparation resets it to go_on, and a cancel sets
// stop.
constexpr std::uint8_t go_on = 0, stop = 2;

// Only a registered standalone emulator can be opened without a game; the probe's command is dropped.
bool can_configure(const EmulatorStorage& storage, const emulator::EmulatorProfile& profile,
                   const std::optional<EmulatorRegistration>& registration, ProfileStatus& status) {
  // These cases are ordinary, so they return false without adding an issue; only a failed probe
  // below leaves one in the entry.
  if (!registration || profile.kind == emulator::EmulatorKind::retroArch ||
      profile.kind == emulator::EmulatorKind::ppsspp) {
    return false;
  }
  auto probe = emulator::prepare_configuration_launch(storage, profile.id, configuration_probe_session);
  if (!probe) status.add_issue(std::move(probe.error()));
  return probe.has_value();
}

// Unreadable status or registration ends the entry with an error, while a failed package selection
// leaves an empty package list and an issue.
Result<EmulatorProfileEntry> profile_entry(const EmulatorStorage& storage, emulator::EmulatorProfile profile) {
  auto status = emulator::profile_status(storage, profile.id);
  if (!status) return std::unexpected(status.error());
  auto packages = emulator_install::select_profile_packages(profile.id, storage.target);
  if (!packages) status->add_issue(std::move(packages.error()));
  auto registration = emulator::load_registration(storage, profile.id);
  if (!registration) return std::unexpected(registration.error());
  // Worked out before the entry is built, because it may still add an issue to status and reads
  // the profile, and both are moved away below.
  const bool configurable = can_configure(storage, profile, *registration, *status);
  return EmulatorProfileEntry{std::move(profile), *std::move(registration), *std::move(status),
                              packages ? *std::move(packages) : std::vector<EmulatorPackage>{}, configurable};
}

}  // namespace

Result<std::vector<EmulatorProfileEntry>> emulator_profile_entries(const EmulatorStorage& storage) {
  std::vector<EmulatorProfileEntry> entries;
  for (auto& profile : emulator::builtin_profiles()) {
    auto entry = profile_entry(storage, std::move(profile));
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(*std::move(entry));
  }
  return entries;
}

Result<std::vector<EmulatorProfileEntry>> emulator_profiles_task(desktop::AppState& state,
                                                                 runtime::BlockingPool& pool) {
  return run_local_task(pool, [storage = state.emulator_storage] { return emulator_profile_entries(storage); });
}

Result<EmulatorRegistration> emulator_register(desktop::AppState& state, runtime::BlockingPool& pool,
                                               std::string profile_id, std::filesystem::path binary,
                                               std::optional<std::filesystem::path> core, std::string version) {
  // Kept until registration returns. The control passed below cannot be stopped, so closing gets
  // no way to cut this short through it.
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  return emulator::register_emulator(pool, state.emulator_storage, profile_id, binary, core, version,
                                     download::JobControl::unstoppable());
}

Result<EmulatorRegistration> emulator_package_prepare(desktop::AppState& state, runtime::BlockingPool& pool,
                                                      std::string profile_id,
                                                      std::optional<std::vector<EmulatorPackageSource>> sources) {
  // Released in reverse order: the control first, then the package lock, then the guard.
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  // Tries the lock without waiting, so a second request is refused at once and does not queue
  // behind a long preparation.
  std::unique_lock preparation(state.package_lock, std::try_to_lock);
  if (!preparation.owns_lock()) {
    return fail(codes::PACKAGE_BUSY, "Aguarde a preparação do emulador em andamento.");
  }
  // Clears a stop left by an earlier cancel, which would otherwise end this run at its start. It
  // must come after the lock: reset before it, a second request that ends in PACKAGE_BUSY would
  // wipe out a cancel meant for the running preparation.
  state.package_cancel.set(go_on);
  // The reset above may have overwritten the shutdown's cancel: give it back before refusing.
  if (state.shutdown_state.load() != 0) {
    state.package_cancel.set(stop);
    return fail(codes::APP_CLOSING, "O aplicativo está encerrando as operações em andamento.");
  }
  // Subscribed after the reset, so that the control follows this run's cancel and not an older
  // one.
  const auto control = state.package_cancel.subscribe();
  return emulator_install::prepare_profile_emulator(pool, state.emulator_storage, profile_id, sources, control);
}

// Takes no package_lock, because the preparation holds it until it returns and the stop would come
// too late. With nothing running, the value stays at stop until the next preparation resets it.
void emulator_package_cancel(desktop::AppState& state) { state.package_cancel.set(stop); }

Result<std::string> system_file_import(desktop::AppState& state, runtime::BlockingPool& pool, std::string profile_id,
                                       std::filesystem::path source) {
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  // The task owns its storage copy, id and path, while the guard stays in this frame until the
  // result is back.
  return run_local_task(
      pool, [storage = state.emulator_storage, profile_id = std::move(profile_id), source = std::move(source)] {
        return emulator::import_system_file(storage, profile_id, source);
      });
}

}  // namespace launcher::commands
