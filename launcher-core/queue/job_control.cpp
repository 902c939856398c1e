/*
 * Carries a pause or cancel request to running work through two linked parts: a watched cell that
 * holds the value and a stop signal that ends blocking waits. Senders change the cell before
 * firing the signal, so work woken by the signal already finds the reason in the cell.
 */
#include "queue/job_control.hpp"

namespace launcher::download {

// The moved-from sender is left not open, so its destructor does not fire the signal that both now
// share.
JobControl::Sender::Sender(Sender&& other) noexcept
    : cell_(std::move(other.cell_)), signal_(other.signal_), open_(std::exchange(other.open_, false)) {}

// The channel held so far is closed first, which its work sees as the sender going away.
JobControl::Sender& JobControl::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    cell_ = std::move(other.cell_);
    signal_ = other.signal_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

JobControl::Sender::~Sender() { close(); }

void JobControl::Sender::close() {
  if (!std::exchange(open_, false)) return;
  // The cell closes first, so a woken wait already finds it closed.
  { auto closing = std::move(cell_); }
  signal_.request_stop();
}

void JobControl::Sender::stop(StopMode mode) const {
  if (cell_.get() == static_cast<std::uint8_t>(StopMode::cancel)) return;
  cell_.set(static_cast<std::uint8_t>(mode));
  signal_.request_stop();
}

std::pair<JobControl::Sender, JobControl> JobControl::create() {
  auto cell = runtime::Watch<std::uint8_t>::open(0);
  auto receiver = cell.subscribe();
  runtime::StopSignal signal;
  return {Sender(std::move(cell), signal), JobControl(std::move(receiver), signal, nullptr)};
}

// The control owns its own sender. Without the keeper, the local sender would close on return and
// fire the stop signal at once.
JobControl JobControl::unstoppable() {
  auto [sender, control] = create();
  control.keeper_ = std::make_shared<Sender>(std::move(sender));
  return control;
}

JobControl::Shared::Shared() : cell_(runtime::Watch<std::uint8_t>::open(0)) {}

void JobControl::Shared::set(std::uint8_t value) const {
  const std::lock_guard lock(mutex_);
  // A fired signal is replaced instead of reused: earlier subscribers keep the fired one, and new
  // jobs start with a fresh one.
  if (value == 0 && signal_.stop_requested()) signal_ = runtime::StopSignal{};
  cell_.set(value);
  if (value != 0) signal_.request_stop();
}

JobControl JobControl::Shared::subscribe() const {
  // The lock keeps a reset from falling between reading the cell and copying the signal.
  const std::lock_guard lock(mutex_);
  return JobControl(cell_.subscribe(), signal_, nullptr);
}

Result<void> JobControl::ensure_running() const {
  switch (value()) {
    case 0:
      return {};
    case static_cast<std::uint8_t>(StopMode::pause):
      return fail(codes::DOWNLOAD_PAUSED, "Instalação pausada. Os arquivos baixados foram preservados.");
    default:
      return fail(codes::DOWNLOAD_CANCELED, "Instalação cancelada.");
  }
}

bool JobControl::wait_changed(runtime::Clock::time_point deadline) {
  // A stop signal of its own: only the cell decides, so a change already seen is not seen again.
  const auto woke = cell_.changed(runtime::StopSignal{}, deadline);
  // A closed cell counts as a change, so of the two outcomes only the deadline gives false.
  return woke || woke.error() == runtime::WaitError::closed;
}

}  // namespace launcher::download
