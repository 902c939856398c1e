/*
 * Keeps the update state, the cancel counter and the pending release in one heap block behind
 * UpdateService. State changes pass through `change_state`, which refuses them once the phase is
 * final, and then through a Cell that edits a copy and publishes it whole. The operation lock is a
 * flag with a condition variable rather than a held mutex, so that ownership can move with an
 * Operation and end on another thread. Snapshots need no operation lock and can be taken while a
 * download runs.
 */
#include "updates/update_service.hpp"

#include <condition_variable>
#include <mutex>

namespace launcher::updates {

namespace {

bool is_final(UpdatePhase phase) { return phase == UpdatePhase::installing || phase == UpdatePhase::restartRequired; }

// A refused set-up shows its error before a check has run; an absent one merely leaves
// `configured` false.
UpdateState initial_state(std::string current_version, const UpdaterSetup& setup) {
  UpdateState state;
  state.current_version = std::move(current_version);
  state.configured = std::holds_alternative<UpdaterSetup::Ready>(setup.outcome);
  if (const auto* invalid = std::get_if<UpdaterSetup::Invalid>(&setup.outcome)) {
    state.phase = UpdatePhase::failed;
    state.error = invalid->error;
  }
  return state;
}

// A watched value whose changes are read-modify-write: one writer at a time, readers take copies.
template <class T>
class Cell {
 public:
  explicit Cell(T initial) : sender_(runtime::Watch<T>::open(std::move(initial))) {}

  T get() const { return sender_.get(); }
  typename runtime::Watch<T>::Receiver subscribe() const { return sender_.subscribe(); }

  // `change` edits a copy and answers whether to keep it; a kept change wakes every waiter.
  template <class Change>
  void change(Change&& change) {
    // Held from the read to the write. Otherwise two writers could start from the same value:
    // adding 100 and 50 to 0 could end as 50 instead of 150.
    std::lock_guard lock(writer_);
    T value = sender_.get();
    if (change(value)) sender_.set(std::move(value));
  }

 private:
  std::mutex writer_;
  typename runtime::Watch<T>::Sender sender_;
};

}  // namespace

// Operations point straight at this block, so its address must stay the same when the service is
// moved; hence the `unique_ptr` around it.
struct UpdateService::Shared {
  Shared(UpdateState initial, UpdaterSetup setup, std::chrono::milliseconds check_deadline)
      : state(std::move(initial)), pending{std::move(setup), {}, {}}, check_deadline(check_deadline) {}

  Cell<UpdateState> state;
  Cell<std::uint64_t> cancel_signal{0};

  // The operation lock: one permit, released by whichever thread drops the Operation.
  std::mutex operation_mutex;
  std::condition_variable operation_released;
  bool operation_held = false;
  PendingUpdate pending;
  const std::chrono::milliseconds check_deadline;

  // Applies `change` unless the phase is final; a final phase accepts only `allowed_from_installing`.
  template <class Change>
  void change_state(Change&& change, bool allowed_from_installing = false) {
    // The phase is tested inside the cell's change, so it cannot become final between the test and
    // the edit.
    state.change([&](UpdateState& value) {
      // With the flag set, "installing" accepts the change but "restartRequired" still refuses it,
      // so the first restart error stays.
      const bool accepted =
          !is_final(value.phase) || (allowed_from_installing && value.phase == UpdatePhase::installing);
      if (accepted) change(value);
      return accepted;
    });
  }
};

LauncherError update_configuration_error() {
  return {codes::UPDATE_CONFIGURATION,
          "O canal de atualização está configurado incorretamente. Solicite uma versão corrigida do Launcher."};
}

UpdaterSetup UpdaterSetup::invalid() { return {Invalid{update_configuration_error()}}; }

UpdateService::Operation::~Operation() = default;

PendingUpdate& UpdateService::Operation::pending() const { return shared_->pending; }

// Serves as the deleter of the Operation's pointer, yet frees the permit and not the block, which
// the service owns.
void UpdateService::Operation::Release::operator()(Shared* shared) const {
  {
    std::lock_guard lock(shared->operation_mutex);
    shared->operation_held = false;
  }
  // Waking one waiter is enough, as there is a single permit to hand on.
  shared->operation_released.notify_one();
}

UpdateService::UpdateService(std::string current_version, UpdaterSetup setup,
                             std::chrono::milliseconds check_deadline) {
  // Reads `setup` before the next line moves it away.
  auto initial = initial_state(std::move(current_version), setup);
  shared_ = std::make_unique<Shared>(std::move(initial), std::move(setup), check_deadline);
}

UpdateService::UpdateService(UpdateService&&) noexcept = default;
UpdateService& UpdateService::operator=(UpdateService&&) noexcept = default;
UpdateService::~UpdateService() = default;

UpdateState UpdateService::update_state_snapshot() const { return shared_->state.get(); }

std::chrono::milliseconds UpdateService::check_deadline() const { return shared_->check_deadline; }

std::optional<UpdateService::Operation> UpdateService::try_lock_operation() const {
  std::lock_guard lock(shared_->operation_mutex);
  if (shared_->operation_held) return std::nullopt;
  shared_->operation_held = true;
  return Operation(shared_.get());
}

UpdateService::Operation UpdateService::lock_operation() const {
  std::unique_lock lock(shared_->operation_mutex);
  // The flag is tested again after each wake-up, because `try_lock_operation` may have taken the
  // permit in between. There is no time-out: a thread that already holds an Operation would wait
  // for itself.
  shared_->operation_released.wait(lock, [&] { return !shared_->operation_held; });
  shared_->operation_held = true;
  return Operation(shared_.get());
}

// Zeroes the counts so that a repeated download does not add to the bytes of the last attempt. The
// release stays, since a download still shows it.
void UpdateService::begin_phase(UpdatePhase phase) const {
  if (phase != UpdatePhase::checking && phase != UpdatePhase::downloading) return;
  shared_->change_state([&](UpdateState& state) {
    state.phase = phase;
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
    state.error.reset();
  });
}

void UpdateService::clear_release() const {
  shared_->change_state([](UpdateState& state) { state.release.reset(); });
}

void UpdateService::set_available(std::string version, std::optional<std::string> notes) const {
  shared_->change_state([&](UpdateState& state) {
    state.phase = UpdatePhase::available;
    state.release = UpdateRelease{std::move(version), std::move(notes)};
  });
}

// Changes the phase alone; the check has already removed the release and the error through
// `clear_release` and `begin_phase`.
void UpdateService::set_idle() const {
  shared_->change_state([](UpdateState& state) { state.phase = UpdatePhase::idle; });
}

void UpdateService::on_download_chunk(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length) const {
  shared_->change_state([&](UpdateState& state) {
    // Takes the length of this chunk, not a running total: chunks of 400 and 600 bring the count
    // from 0 to 400 and then 1000.
    state.downloaded_bytes += chunk_length;
    state.total_bytes = content_length;
  });
}

void UpdateService::on_download_finished() const {
  shared_->change_state([](UpdateState& state) { state.phase = UpdatePhase::verifying; });
}

void UpdateService::set_ready() const {
  shared_->change_state([](UpdateState& state) { state.phase = UpdatePhase::ready; });
}

// Leaves the release and the byte counts in place, so a failed download still shows what it was
// fetching.
void UpdateService::set_failed(const LauncherError& error) const {
  shared_->change_state([&](UpdateState& state) {
    state.phase = UpdatePhase::failed;
    state.error = error;
  });
}

// Once this is applied, `set_restart_required` is the one state change still accepted.
void UpdateService::set_installing() const {
  shared_->change_state([](UpdateState& state) {
    state.phase = UpdatePhase::installing;
    state.error.reset();
  });
}

void UpdateService::set_restart_required(const LauncherError& error) const {
  shared_->change_state(
      [&](UpdateState& state) {
        state.phase = UpdatePhase::restartRequired;
        state.error = error;
      },
      true);
}

void UpdateService::reset_after_cancel(const PendingUpdate& pending) const {
  const auto* invalid = std::get_if<UpdaterSetup::Invalid>(&pending.updater.outcome);
  const bool selected = pending.selected_update.has_value();
  shared_->change_state([&](UpdateState& state) {
    // A refused set-up outranks a selected release. For a download canceled at 400 of 1000 bytes,
    // the phase becomes "available", the count 0 and the total empty.
    state.phase = invalid ? UpdatePhase::failed : selected ? UpdatePhase::available : UpdatePhase::idle;
    state.error = invalid ? std::optional(invalid->error) : std::nullopt;
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
  });
}

// Subscribers react to the change and not to the number, so the counter is never set back.
void UpdateService::signal_cancel() const {
  shared_->cancel_signal.change([](std::uint64_t& count) {
    ++count;
    return true;
  });
}

runtime::Watch<std::uint64_t>::Receiver UpdateService::subscribe_cancel() const {
  return shared_->cancel_signal.subscribe();
}

std::unexpected<LauncherError> record_update_failure(const UpdateService& service, LauncherError error) {
  // The state gets its copy before the error is moved out. A final phase refuses that copy, but
  // the caller still receives the error.
  service.set_failed(error);
  return std::unexpected(std::move(error));
}

}  // namespace launcher::updates
