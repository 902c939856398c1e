/*
 * Keeps the table of running emulator sessions for one application instance and sees each session
 * through to its recorded end. Startup takes an exclusive file lock, then closes rows left open by
 * an earlier run. Each launched session has a detached monitor that waits for either the
 * supervisor's next line or a stop request, then waits for the supervisor to exit, writes the row,
 * removes the table entry, broadcasts the result and answers the stopper, in that order. A stop
 * takes the entry's control under the table mutex, but waits for its answer with the mutex
 * released. The monitor needs that mutex too.
 */
#include "sessions/session_manager.hpp"

#include <sys/stat.h>

#include <random>

#include "base/time.hpp"
#include "os/managed_path.hpp"
#include "os/self_exe.hpp"
#include "sessions/session.hpp"
#include "sessions/session_internal.hpp"
#include "sessions/session_manager_internal.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher::session {
namespace {

constexpr std::size_t event_capacity = 64;

// lstat does not follow links, so a symlink named "sessions.lock", even a dangling one, counts as
// present and goes to open_regular_file instead of being created anew.
Result<managed_path::OpenFile> open_lock_file(const std::filesystem::path& locks) {
  struct stat entry {};
  if (::lstat((locks / "sessions.lock").c_str(), &entry) != 0) {
    return managed_path::create_new_file(locks, "sessions.lock");
  }
  return managed_path::open_regular_file(locks / "sessions.lock", false);
}

bool coin_flip() {
  thread_local std::minstd_rand random(std::random_device{}());
  return (random() & 1) != 0;
}

bool is_last_line(const Result<SupervisorEvent>& event) {
  return event &&
         (std::holds_alternative<SupervisorFinished>(*event) || std::holds_alternative<SupervisorError>(*event));
}

// Waits without a deadline on a signal that nobody fires; the unchecked dereference of the inner
// optional relies on that.
Result<SupervisorEvent> next_line(session_supervisor::LineReader& output) {
  auto event = session_supervisor::read_supervisor_event(output, runtime::StopSignal{});
  if (!event) return std::unexpected(event.error());
  return std::move(**event);
}

// The stop byte, then the supervisor's last line. When the byte cannot be written the supervisor may
// have ended on its own a moment before: its "Finished" or "Error" still decides the outcome.
Result<SupervisorEvent> stop_outcome(session_supervisor::SupervisorProcess& supervisor) {
  auto written = session_supervisor::write_stop_byte(supervisor.input());
  auto event = next_line(supervisor.output());
  // With both the write and the read failed, the write error is the one reported. After a
  // successful write the event is returned whatever it is, and final_record judges it.
  if (!written && !is_last_line(event)) return std::unexpected(written.error());
  return event;
}

Session final_record(Session launched, const Result<SupervisorEvent>& outcome) {
  if (!outcome) {
    launched.status = "failed";
    launched.error = outcome.error();
  } else if (auto* finished = std::get_if<SupervisorFinished>(&*outcome)) {
    // The supervisor's record replaces the launched one whole, id included; the row update and the
    // table erase in monitor_session then go by that id.
    launched = finished->session;
  } else if (auto* error = std::get_if<SupervisorError>(&*outcome)) {
    launched.status = "failed";
    launched.error = error->error;
  } else {
    // A line such as SupervisorReady or SupervisorSpawned is out of place once the session is
    // running, so it ends the session as failed.
    launched.status = "failed";
    launched.error = session_worker_error();
  }
  return launched;
}

}  // namespace

// The lock object lives as long as the manager, and each monitor thread holds a shared_ptr to it,
// so the lock outlasts the last monitored session.
SessionManager::SessionManager(EmulatorStorage configuration, std::filesystem::path executable,
                               LaunchPreparation preparation, os::FileLock lock_file)
    : configuration_(std::move(configuration)),
      executable_(std::move(executable)),
      preparation_(std::move(preparation)),
      events_(runtime::Broadcast<SessionEvent>::open(event_capacity)),
      lock_file_(std::move(lock_file)) {}

Result<std::shared_ptr<SessionManager>> create_session_manager(EmulatorStorage configuration,
                                                               LaunchPreparation preparation) {
  // launch_session starts this same executable again as the supervisor process.
  auto executable = os::self_exe_path();
  if (!executable) return std::unexpected(LauncherError::from_io_error(executable.error()));
  return start_session_manager(std::move(configuration), std::move(*executable), std::move(preparation));
}

Result<std::shared_ptr<SessionManager>> start_session_manager(EmulatorStorage configuration,
                                                              std::filesystem::path executable,
                                                              LaunchPreparation preparation) {
  auto locks = managed_path::create_dir_all(configuration.root, "locks");
  if (!locks) return std::unexpected(locks.error());
  auto file = open_lock_file(*locks);
  if (!file) return std::unexpected(file.error());
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) {
    return fail(codes::SESSION_MANAGER_RUNNING, "Outra instância do aplicativo está gerenciando as sessões.");
  }
  // Must follow the lock: recovery marks every open row as interrupted, which would include the
  // live sessions of another instance.
  if (auto recovered = recover_interrupted_sessions(configuration.store.path, os::now_rfc3339()); !recovered) {
    return std::unexpected(LauncherError::from_sqlite_error());
  }
  return std::make_shared<SessionManager>(std::move(configuration), std::move(executable), std::move(preparation),
                                          std::move(*lock));
}

std::pair<StopControl, StopListener> stop_channel() {
  auto [sender, receiver] = runtime::Oneshot<StopReplySender>::open();
  runtime::StopSignal wake;
  return {StopControl(std::move(sender), wake), StopListener{std::move(receiver), wake}};
}

std::variant<Result<SupervisorEvent>, StopRequested> next_event_or_stop(session_supervisor::LineReader& output,
                                                                        StopListener& control) {
  // When both are ready, which is checked first is chosen at random on each wake-up.
  if (!control.wake.stop_requested() || coin_flip()) {
    // An empty result means the wake signal cut the wait short, so control falls through to the
    // stop request.
    auto event = session_supervisor::read_supervisor_event(output, control.wake);
    if (!event) return Result<SupervisorEvent>(std::unexpected(event.error()));
    if (*event) return Result<SupervisorEvent>(std::move(**event));
  }
  // A deadline of now takes only a request that is already there. If there is none, the stop still
  // goes ahead, with nobody to answer.
  auto request = control.requests.recv(runtime::StopSignal{}, runtime::Clock::now());
  if (!request) return StopRequested{};
  return StopRequested{std::move(*request)};
}

void monitor_session(session_supervisor::SupervisorProcess supervisor, StopListener control,
                     std::shared_ptr<SessionManager> manager, Session session) {
  std::optional<StopReplySender> reply;
  auto first = next_event_or_stop(supervisor.output(), control);
  Result<SupervisorEvent> outcome = std::unexpected(session_worker_error());
  if (auto* stop = std::get_if<StopRequested>(&first)) {
    reply = std::move(stop->reply);
    outcome = stop_outcome(supervisor);
  } else {
    outcome = std::move(std::get<Result<SupervisorEvent>>(first));
  }
  const auto exited = session_supervisor::wait_supervisor_exit(std::move(supervisor));

  Session ended = final_record(std::move(session), outcome);
  // A failed wait overrides even a "Finished" record, since the supervisor's exit could not be
  // confirmed.
  if (!exited) {
    ended.status = "failed";
    ended.error = LauncherError::from_io_error();
  }
  if (!ended.ended_at) ended.ended_at = os::now_rfc3339();
  const auto recorded = record_session_end(manager->configuration().store.path, ended);
  // A database error takes precedence over the session's own error; an empty answer means a clean
  // stop.
  StopReply answer = !recorded ? StopReply(recorded.error()) : ended.error;
  {
    // The lock is dropped before the event goes out, and a receiver that then lists the running
    // sessions no longer finds this one.
    std::lock_guard table(ManagerAccess::table_mutex(*manager));
    ManagerAccess::table(*manager).erase(ended.id);
  }
  if (recorded) {
    ManagerAccess::events(*manager).send(SessionEnded{ended});
  } else {
    ManagerAccess::events(*manager).send(SessionFailed{recorded.error()});
  }
  // A stop that arrived while the supervisor's last line was being taken gets the same answer.
  if (!reply) {
    // This look has to come after the erase: stop_session sends while holding the table mutex, so
    // once the entry is gone no further request can arrive and none is missed.
    if (auto pending = control.requests.recv(runtime::StopSignal{}, runtime::Clock::now())) reply = std::move(*pending);
  }
  if (reply) (void)std::move(*reply).send(std::move(answer));
}

Result<void> stop_session(SessionManager& manager, std::string_view session_id) {
  auto [reply_sender, reply] = runtime::Oneshot<StopReply>::open();
  {
    std::lock_guard table(manager.table_mutex_);
    auto entry = manager.table_.find(std::string(session_id));
    if (entry == manager.table_.end()) return fail(codes::SESSION_NOT_RUNNING, "Esta sessão já foi encerrada.");
    if (!entry->second.control) return fail(codes::SESSION_STOPPING, "A sessão já está sendo encerrada.");
    StopControl control = std::move(*entry->second.control);
    // The emptied control marks the entry as stopping, so a second caller gets SESSION_STOPPING
    // while the first still waits.
    entry->second.control.reset();
    if (!std::move(control).send(std::move(reply_sender))) return std::unexpected(session_worker_error());
  }
  auto answer = reply.recv(runtime::StopSignal{});
  if (!answer) return std::unexpected(session_worker_error());
  // The session has ended by now, yet the stop still returns an error when its record carries one
  // or could not be written.
  if (*answer) return std::unexpected(**answer);
  return {};
}

// Returns copies of the records as they were at launch, including sessions whose stop is still
// under way.
std::vector<Session> running_sessions(SessionManager& manager) {
  std::lock_guard table(manager.table_mutex_);
  std::vector<Session> sessions;
  for (const auto& [id, entry] : manager.table_) sessions.push_back(entry.session);
  return sessions;
}

}  // namespace launcher::session
