// The launch of a session: the supervisor started and leased, the command prepared while the
// supervisor holds the session's locks, the row inserted, the request sent, and the session handed to
// its monitor.

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "emulators/launch/emulator_launch.hpp"
#include "os/managed_path.hpp"
#include "runtime/detached_thread.hpp"
#include "sessions/session.hpp"
#include "sessions/session_internal.hpp"
#include "sessions/session_manager_internal.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher::session {
namespace {

using session_supervisor::SupervisorProcess;

constexpr auto ready_timeout = std::chrono::seconds(10);

// Which emulator's launch settings are written before a session of the profile, if any.
std::optional<emulator::EmulatorKind> launch_settings_kind(std::string_view profile_id, bool game) {
  if (profile_id == "ps3") return emulator::EmulatorKind::rpcs3;
  if (profile_id == "3ds" && game) return emulator::EmulatorKind::azahar;
  if (profile_id == "switch" && game) return emulator::EmulatorKind::eden;
  return std::nullopt;
}

// Before the row exists: the supervisor's input is closed and its exit awaited, then the error returned.
LauncherError after_supervisor_exit(SupervisorProcess supervisor, LauncherError error) {
  if (!session_supervisor::wait_supervisor_exit(std::move(supervisor))) return LauncherError::from_io_error();
  return error;
}

// After the row exists: as above, then the row ended "failed" with the error.
LauncherError end_failed_launch(const std::filesystem::path& database, SupervisorProcess supervisor, Session session,
                                LauncherError error) {
  const auto exited = session_supervisor::wait_supervisor_exit(std::move(supervisor));
  session.status = "failed";
  session.ended_at = os::now_rfc3339();
  session.error = error;
  if (auto recorded = record_session_end(database, session); !recorded) return recorded.error();
  if (!exited) return LauncherError::from_io_error();
  return error;
}

template <class Expected>
std::optional<LauncherError> unexpected_event(const SupervisorEvent& event) {
  if (std::holds_alternative<Expected>(event)) return std::nullopt;
  if (auto* error = std::get_if<SupervisorError>(&event)) return error->error;
  return session_supervisor::supervisor_error();
}

}  // namespace

LaunchPreparation emulator_launch_preparation() {
  return {[](const EmulatorStorage& storage, const std::optional<std::string>& game_id, const std::string& profile_id,
             const std::string& session_id) {
            return game_id ? emulator::prepare_game_launch(storage, *game_id, session_id)
                           : emulator::prepare_configuration_launch(storage, profile_id, session_id);
          },
          emulator_storage::apply_launch_settings};
}

Result<PreparedLaunch> prepare_launch_task(const EmulatorStorage& configuration, const LaunchPreparation& preparation,
                                           const std::string& session_id, const std::string& profile_id,
                                           const std::optional<std::string>& game_id) {
  auto command = preparation.build_command(configuration, game_id, profile_id, session_id);
  if (!command) return std::unexpected(command.error());
  if (auto kind = launch_settings_kind(command->profile_id, game_id.has_value())) {
    auto applied = preparation.apply_launch_settings(command->working_directory, *kind, configuration.target);
    if (!applied) return std::unexpected(applied.error());
  }
  auto log_directory = managed_path::create_dir_all(configuration.root, "logs/sessions/" + session_id);
  if (!log_directory) return std::unexpected(log_directory.error());
  const std::string command_profile = command->profile_id;
  return PreparedLaunch{std::move(*command), command_profile, game_id, std::move(*log_directory)};
}

Result<Session> launch_session(const std::shared_ptr<SessionManager>& manager, std::optional<std::string> game_id,
                               std::string profile_id) {
  SessionManager& owner = *manager;
  const EmulatorStorage& configuration = owner.configuration_;
  std::lock_guard table(owner.table_mutex_);
  if (game_id) {
    for (const auto& [id, entry] : owner.table_) {
      if (entry.session.game_id == game_id) return fail(codes::GAME_RUNNING, "Este jogo já está em execução.");
    }
  }
  const std::string session_id = os::Uuid::random_v4().to_string();

  auto started = SupervisorProcess::start(owner.executable_, configuration.root);
  if (!started) return std::unexpected(started.error());
  SupervisorProcess supervisor = std::move(*started);
  // A lease that cannot be written drops the handle at once: the supervisor sees its input end.
  if (auto leased = session_supervisor::write_line(
          supervisor.input(), SupervisorLeaseRequest{configuration.store.path, game_id, profile_id});
      !leased) {
    return std::unexpected(leased.error());
  }
  auto ready = session_supervisor::read_supervisor_event(supervisor.output(), runtime::StopSignal{},
                                                         runtime::Clock::now() + ready_timeout);
  if (!ready) return std::unexpected(after_supervisor_exit(std::move(supervisor), ready.error()));
  if (!*ready)
    return std::unexpected(after_supervisor_exit(std::move(supervisor), session_supervisor::supervisor_error()));
  if (auto refused = unexpected_event<SupervisorReady>(**ready)) {
    return std::unexpected(after_supervisor_exit(std::move(supervisor), *refused));
  }

  auto prepared =
      owner.pool_
          .spawn_blocking(
              [&] { return prepare_launch_task(configuration, owner.preparation_, session_id, profile_id, game_id); },
              session_worker_error())
          .get();
  if (!prepared) return std::unexpected(after_supervisor_exit(std::move(supervisor), prepared.error()));

  Session session;
  session.id = session_id;
  session.game_id = game_id;
  session.purpose = game_id ? "game" : "configuration";
  session.profile_id = prepared->profile_id;
  session.started_at = os::now_rfc3339();
  session.status = "running";
  session.log_path = prepared->log_directory;
  // A row that cannot be inserted drops the handle at once, as for the lease.
  if (auto inserted = insert_running_session(configuration.store.path, session); !inserted) {
    return std::unexpected(inserted.error());
  }

  const std::filesystem::path& database = configuration.store.path;
  if (auto requested = session_supervisor::write_line(
          supervisor.input(), SupervisorRequest{std::move(prepared->command), session, configuration.store.path});
      !requested) {
    return std::unexpected(end_failed_launch(database, std::move(supervisor), session, requested.error()));
  }
  auto spawned = session_supervisor::read_supervisor_event(supervisor.output(), runtime::StopSignal{});
  if (!spawned) return std::unexpected(end_failed_launch(database, std::move(supervisor), session, spawned.error()));
  if (auto refused = unexpected_event<SupervisorSpawned>(**spawned)) {
    return std::unexpected(end_failed_launch(database, std::move(supervisor), session, *refused));
  }

  auto [control, listener] = stop_channel();
  // The monitor waits for the table lock before it can remove the entry, so the entry is always there.
  if (!runtime::start_detached(
          [supervisor = std::move(supervisor), listener = std::move(listener), manager, session]() mutable {
            monitor_session(std::move(supervisor), std::move(listener), manager, session);
          })) {
    // The handle went with the thread that could not start; its supervisor sees its input end.
    session.status = "failed";
    session.ended_at = os::now_rfc3339();
    session.error = session_worker_error();
    if (auto recorded = record_session_end(database, session); !recorded) return std::unexpected(recorded.error());
    return std::unexpected(session_worker_error());
  }
  owner.table_.emplace(session.id, RunningSession{std::move(control), session});
  return session;
}

}  // namespace launcher::session
