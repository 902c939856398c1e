#include "commands/emulator_commands.hpp"

#include "emulators/emulator_install_profile.hpp"
#include "emulators/emulator_registration.hpp"

namespace launcher::commands {
namespace {

constexpr std::uint8_t go_on = 0, stop = 2;

}  // namespace

Result<EmulatorRegistration> emulator_register(desktop::AppState& state, runtime::BlockingPool& pool,
                                               std::string profile_id, std::filesystem::path binary,
                                               std::optional<std::filesystem::path> core, std::string version) {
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
  std::unique_lock preparation(state.package_lock, std::try_to_lock);
  if (!preparation.owns_lock()) {
    return fail(codes::PACKAGE_BUSY, "Aguarde a preparação do emulador em andamento.");
  }
  state.package_cancel.set(go_on);
  // The reset above may have overwritten the shutdown's cancel: give it back before refusing.
  if (state.shutdown_state.load() != 0) {
    state.package_cancel.set(stop);
    return fail(codes::APP_CLOSING, "O aplicativo está encerrando as operações em andamento.");
  }
  const auto control = state.package_cancel.subscribe();
  return emulator_install::prepare_profile_emulator(pool, state.emulator_storage, profile_id, sources, control);
}

void emulator_package_cancel(desktop::AppState& state) { state.package_cancel.set(stop); }

}  // namespace launcher::commands
