/*
 * Runs the check, download and cancel of the self-update against one UpdateService, plus the
 * installer start. A check or download takes the operation lock without waiting, subscribes to the
 * cancel counter, and runs the updater under an UpdateRace whose verdict is read before the
 * updater's result. The release a check selects and the package a download returns stay in the
 * PendingUpdate for the next operation. A failure under the lock is stored in the state and
 * returned; a busy lock is just returned, because the state then belongs to the operation that
 * holds it.
 */
#include "updates/update_operations.hpp"

#include <map>

#include "updates/update_race.hpp"

namespace launcher::updates {
namespace {

// Each code handed to `update_error` needs an entry here, since the lookup uses `at` and throws
// `std::out_of_range` for an unknown one.
const std::map<std::string_view, std::string_view>& update_messages() {
  static const std::map<std::string_view, std::string_view> messages{
      {codes::UPDATE_BUSY, "Uma atualização já está em andamento."},
      {codes::UPDATE_NOT_CONFIGURED, "O canal de atualização ainda não foi configurado nesta versão."},
      {codes::UPDATE_CHECK_FAILED, "Não foi possível verificar atualizações. Confira a conexão e tente novamente."},
      {codes::UPDATE_RESPONSE_TOO_LARGE,
       "A resposta do canal excede o limite permitido. Solicite a correção da atualização."},
      {codes::UPDATE_URL_INVALID,
       "O pacote de atualização usa um endereço inválido. Solicite a correção do canal de atualização."},
      {codes::UPDATE_CANCELED, "Atualização cancelada. Você pode tentar novamente."},
      {codes::UPDATE_NOT_AVAILABLE, "Verifique se há uma atualização antes de baixar."},
      {codes::UPDATE_VERIFICATION_FAILED,
       "A assinatura ou a versão do pacote não confere. Nada foi instalado. Verifique o canal de atualização "
       "antes de tentar novamente."},
      {codes::UPDATE_DOWNLOAD_FAILED, "Não foi possível baixar a atualização. Confira a conexão e tente novamente."},
      {codes::UPDATE_NOT_READY, "Baixe e verifique a atualização antes de instalar."},
      {codes::UPDATE_SHUTDOWN_FAILED,
       "A atualização não foi instalada porque as operações não puderam ser encerradas. Feche e reabra o "
       "Launcher. "},
      {codes::UPDATE_INSTALL_FAILED,
       "Não foi possível concluir a instalação. Feche e reabra o Launcher antes de tentar novamente."},
  };
  return messages;
}

std::unexpected<LauncherError> record(const UpdateService& service, std::string_view code) {
  return record_update_failure(service, update_error(code));
}

bool is_final(UpdatePhase phase) { return phase == UpdatePhase::installing || phase == UpdatePhase::restartRequired; }

}  // namespace

LauncherError update_error(std::string_view code) {
  return {std::string(code), std::string(update_messages().at(code))};
}

LauncherError download_failure(const updater::UpdaterError& error) {
  if (error.kind() == updater::ErrorKind::ResponseTooLarge) return update_error(codes::UPDATE_RESPONSE_TOO_LARGE);
  if (error.is_signature_failure()) return update_error(codes::UPDATE_VERIFICATION_FAILED);
  return update_error(codes::UPDATE_DOWNLOAD_FAILED);
}

// Signature errors have no branch of their own here, unlike in `download_failure`: they end as
// "UPDATE_CHECK_FAILED".
LauncherError check_failure(const updater::UpdaterError& error) {
  if (error.kind() == updater::ErrorKind::ResponseTooLarge) return update_error(codes::UPDATE_RESPONSE_TOO_LARGE);
  return update_error(codes::UPDATE_CHECK_FAILED);
}

Result<UpdateState> check_for_update(const UpdateService& service) {
  const auto operation = service.try_lock_operation();
  if (!operation) return std::unexpected(update_error(codes::UPDATE_BUSY));
  auto& pending = operation->pending();
  auto cancel = service.subscribe_cancel();
  // Both go before the first failure exit, so a failed check leaves no older release for
  // `download_update` to pick up.
  pending.selected_update.reset();
  pending.verified_package.reset();
  service.clear_release();
  service.begin_phase(UpdatePhase::checking);
  if (const auto* invalid = std::get_if<UpdaterSetup::Invalid>(&pending.updater.outcome)) {
    return record_update_failure(service, invalid->error);
  }
  const auto* ready = std::get_if<UpdaterSetup::Ready>(&pending.updater.outcome);
  if (!ready) return record(service, codes::UPDATE_NOT_CONFIGURED);

  // The deadline is a point in time fixed here: with the default of 30 s, a check started at
  // second 100 is stopped at second 130.
  UpdateRace race(std::move(cancel), std::chrono::steady_clock::now() + service.check_deadline());
  if (!race.watching()) return record(service, codes::UPDATE_CHECK_FAILED);
  // A check the deadline cut short answers its own failure, which becomes "UPDATE_CHECK_FAILED".
  auto found = ready->updater.check(race.stop());
  // The verdict comes before `found`, because a canceled check may also return an error, which
  // would otherwise be reported as a failed check.
  if (race.decide() == UpdateRace::Outcome::canceled) return record(service, codes::UPDATE_CANCELED);
  if (!found) return record_update_failure(service, check_failure(found.error()));
  if (!*found) {
    service.set_idle();
    return service.update_state_snapshot();
  }
  // Tested before the release is shown or selected, so a refused address leaves nothing to
  // download.
  if (!is_https_update_url((*found)->download_url)) return record(service, codes::UPDATE_URL_INVALID);
  // Copies the version and notes into the state; this must precede the next line, which moves the
  // update away.
  service.set_available((*found)->version, (*found)->notes);
  pending.selected_update = std::move(**found);
  return service.update_state_snapshot();
}

Result<UpdateState> download_update(const UpdateService& service) {
  const auto operation = service.try_lock_operation();
  if (!operation) return std::unexpected(update_error(codes::UPDATE_BUSY));
  auto& pending = operation->pending();
  auto cancel = service.subscribe_cancel();
  // The selected release is kept, so a failed or canceled download can be repeated without a new
  // check.
  pending.verified_package.reset();
  if (!pending.selected_update) return record(service, codes::UPDATE_NOT_AVAILABLE);
  service.begin_phase(UpdatePhase::downloading);

  UpdateRace race(std::move(cancel), std::nullopt);
  if (!race.watching()) return record(service, codes::UPDATE_DOWNLOAD_FAILED);
  // Both callbacks pass through `while_open`, so after a cancel neither the byte count nor
  // "verifying" reaches the state.
  auto package = pending.selected_update->download(
      [&](std::size_t length, std::optional<std::uint64_t> content_length) {
        race.while_open([&] { service.on_download_chunk(length, content_length); });
      },
      [&] { race.while_open([&] { service.on_download_finished(); }); }, race.stop());
  // A cancel wins even over a complete package, which is then dropped with `package`.
  if (race.decide() == UpdateRace::Outcome::canceled) return record(service, codes::UPDATE_CANCELED);
  if (!package) return record_update_failure(service, download_failure(package.error()));
  pending.verified_package = std::move(*package);
  service.set_ready();
  return service.update_state_snapshot();
}

UpdateState cancel_update(const UpdateService& service) {
  // Signals before waiting for the lock; the other way round, the running operation would go on to
  // its own end first.
  service.signal_cancel();
  const auto operation = service.lock_operation();
  auto state = service.update_state_snapshot();
  if (is_final(state.phase)) return state;
  operation.pending().verified_package.reset();
  // Replaces the "UPDATE_CANCELED" failure that the stopped operation stored. With a release still
  // selected, the phase returns to "available".
  service.reset_after_cancel(operation.pending());
  return service.update_state_snapshot();
}

// Works purely on its arguments: lock, state and PendingUpdate are left to the caller, and the
// updater's own error is dropped.
Result<void> install_update(const updater::Update& update, const std::vector<std::uint8_t>& package) {
  if (!update.install(package)) return std::unexpected(update_error(codes::UPDATE_INSTALL_FAILED));
  return {};
}

}  // namespace launcher::updates
