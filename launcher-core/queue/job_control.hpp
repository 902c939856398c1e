#pragma once
// The stop request of one piece of long work (a download job, an installation, an emulator package):
// 0 none, 1 pause, 2 cancel. Whoever may stop the work keeps the sending side; the work holds
// receiving sides, reads the request between steps and races its waits against a change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/wait.hpp"
#include "runtime/watch.hpp"

namespace launcher::download {

enum class StopMode : std::uint8_t { pause = 1, cancel = 2 };

class JobControl {
 public:
  // The side that asks the work to stop. Dropping it wakes every wait of the work as a change.
  class Sender {
   public:
    Sender(Sender&& other) noexcept;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();

    // A cancel replaces a pause; nothing replaces a cancel. Never fails, also with no work left.
    void stop(StopMode mode) const;
    std::uint8_t value() const { return cell_.get(); }

   private:
    friend class JobControl;
    Sender(runtime::Watch<std::uint8_t>::Sender cell, runtime::StopSignal signal)
        : cell_(std::move(cell)), signal_(std::move(signal)) {}
    void close();

    runtime::Watch<std::uint8_t>::Sender cell_;
    runtime::StopSignal signal_;
    bool open_ = true;
  };

  // A stop value that outlives the jobs it stops, one after another (the package preparations): each
  // new job sets it back to 0 and subscribes. Every set wakes the receivers, and a non-zero value
  // also fires the stop signal of the controls subscribed since the last reset.
  class Shared {
   public:
    Shared();
    void set(std::uint8_t value) const;
    std::uint8_t get() const { return cell_.get(); }
    JobControl subscribe() const;

   private:
    runtime::Watch<std::uint8_t>::Sender cell_;
    mutable std::mutex mutex_;
    mutable runtime::StopSignal signal_;  // guarded by mutex_; replaced by a reset after a stop
  };

  static std::pair<Sender, JobControl> create();
  // For work that nobody may stop: the request stays 0 and no wait ever ends on it.
  static JobControl unstoppable();

  // The current request; reading does not count as having seen a change.
  std::uint8_t value() const { return cell_.get(); }
  // Nothing while no stop is requested; otherwise the installation's "paused" or "canceled" error.
  Result<void> ensure_running() const;

  // True when the request was set (or the sending side dropped) since this copy last waited, at once
  // if that happened before the call; false when the deadline passed first.
  bool wait_changed(runtime::Clock::time_point deadline);

  // Fired by every stop and by the sending side going away: hand it to the HTTP client and to other
  // blocking waits so they end at once.
  const runtime::StopSignal& stop_signal() const { return signal_; }

 private:
  JobControl(runtime::Watch<std::uint8_t>::Receiver cell, runtime::StopSignal signal, std::shared_ptr<Sender> keeper)
      : cell_(std::move(cell)), signal_(std::move(signal)), keeper_(std::move(keeper)) {}

  runtime::Watch<std::uint8_t>::Receiver cell_;
  runtime::StopSignal signal_;
  std::shared_ptr<Sender> keeper_;  // holds the sending side of an unstoppable control open
};

}  // namespace launcher::download
