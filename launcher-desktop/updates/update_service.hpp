#pragma once
// The application's single owner of what the self-update keeps between commands: the updater built at
// start (or why there is none), the release found by the last check, the installer verified for it,
// the state the page reads, the cancel signal and the lock that lets one update operation run at a time.
//
// Lock order: the operation lock before the state cell's lock, never the reverse; the cancel counter's
// lock is never held together with another. The state cell's lock is held for one change or one copy.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/records/download.hpp"
#include "runtime/watch.hpp"
#include "updater/updater.hpp"

namespace launcher::updates {

// What the updater set-up produced; never changes afterwards.
struct UpdaterSetup {
  struct Ready {
    updater::Updater updater;
  };
  // The settings were refused; holds the "UPDATE_CONFIGURATION" error.
  struct Invalid {
    LauncherError error;
  };
  // The build has no update channel.
  struct Absent {};

  std::variant<Ready, Invalid, Absent> outcome;

  static UpdaterSetup invalid();
};

// "UPDATE_CONFIGURATION", the one error of every refused updater configuration.
LauncherError update_configuration_error();

// Reachable only while the operation lock is held.
struct PendingUpdate {
  UpdaterSetup updater;
  // The release of the last successful check: emptied when a check starts, taken by the install.
  std::optional<updater::Update> selected_update;
  // The installer bytes whose signature passed: emptied when a check or download starts and by a
  // cancel, taken by the install.
  std::optional<std::vector<std::uint8_t>> verified_package;
};

class UpdateService {
  struct Shared;

 public:
  // Holds the operation lock, and with it the `PendingUpdate`, until dropped (on any thread); it must not
  // outlive its service.
  class Operation {
   public:
    Operation(Operation&&) noexcept = default;
    Operation& operator=(Operation&&) noexcept = default;
    ~Operation();

    PendingUpdate& pending() const;

   private:
    friend class UpdateService;
    explicit Operation(Shared* shared) : shared_(shared) {}
    struct Release {
      void operator()(Shared* shared) const;
    };
    std::unique_ptr<Shared, Release> shared_;
  };

  // "currentVersion" is `current_version`; the setup decides "configured" and the first phase:
  // Ready and Absent start "idle", Invalid starts "failed" with its error. `check_deadline` bounds a
  // whole check, every endpoint included.
  UpdateService(std::string current_version, UpdaterSetup setup,
                std::chrono::milliseconds check_deadline = std::chrono::seconds(30));
  UpdateService(UpdateService&&) noexcept;
  UpdateService& operator=(UpdateService&&) noexcept;
  ~UpdateService();

  // A copy of the whole state as one change left it.
  UpdateState update_state_snapshot() const;
  std::chrono::milliseconds check_deadline() const;

  // Check, download and install try the lock once; none when an operation holds it.
  std::optional<Operation> try_lock_operation() const;
  // The cancel and the orderly shutdown wait until the running operation has ended.
  Operation lock_operation() const;

  // The state changes. Each is one atomic change of the cell that wakes its waiters. Once the phase is
  // "installing" or "restartRequired" every change is refused (the state stays as it is), apart from
  // `set_restart_required` while "installing": nothing leaves those two phases.
  void begin_phase(UpdatePhase phase) const;  // "checking" or "downloading"; any other is refused
  void clear_release() const;
  void set_available(std::string version, std::optional<std::string> notes) const;
  void set_idle() const;
  // The download's progress callback: once per received chunk, with the announced content length.
  void on_download_chunk(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length) const;
  // The download's finish callback: after the last chunk, before the signature check.
  void on_download_finished() const;
  void set_ready() const;
  void set_failed(const LauncherError& error) const;
  void set_installing() const;
  void set_restart_required(const LauncherError& error) const;
  // "failed" with the configuration error when the settings were refused, else "available" when a
  // release is selected, else "idle"; the counts start over. `pending` is read under the operation lock.
  void reset_after_cancel(const PendingUpdate& pending) const;

  // Adds 1 to the cancel counter and wakes its subscribers; the state is not touched.
  void signal_cancel() const;
  // A running check or download subscribes when it starts and stops at the next change.
  runtime::Watch<std::uint64_t>::Receiver subscribe_cancel() const;

 private:
  std::unique_ptr<Shared> shared_;
};

// `service.set_failed(error)`, then the same error for the command to fail with.
std::unexpected<LauncherError> record_update_failure(const UpdateService& service, LauncherError error);

}  // namespace launcher::updates
