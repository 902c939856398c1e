// The supervisor role: one process per session that holds the session's locks, starts and owns the
// emulator, captures its output, closes it when asked or when the launcher has gone, records the end and
// reports it.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "catalog/store.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "install/install.hpp"
#include "os/pipe.hpp"
#include "runtime/joined_thread.hpp"
#include "runtime/oneshot.hpp"
#include "sessions/owned_process.hpp"
#include "sessions/session.hpp"
#include "sessions/session_close.hpp"
#include "sessions/session_internal.hpp"
#include "sessions/session_log.hpp"
#include "sessions/session_supervisor.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher::session_supervisor {
namespace {

constexpr int standard_input = 0;
constexpr int standard_output = 1;

using CaptureResult = runtime::Oneshot<Result<void>>::Receiver;

// The supervisor's two worker threads, started with the role; each runs one capture. A capture that
// throws closes its result without a value.
class CaptureWorkers {
 public:
  // False when a worker's thread could not start.
  bool start() {
    for (auto& worker : workers_) {
      auto [sender, receiver] = runtime::Oneshot<Job>::open();
      worker.job = std::move(sender);
      auto thread = runtime::start_joined([receiver = std::move(receiver)]() mutable {
        if (auto job = receiver.recv(runtime::StopSignal{})) (*job)();
      });
      if (!thread) return false;
      worker.thread = std::move(*thread);
    }
    return true;
  }

  CaptureResult run(std::move_only_function<Result<void>()> capture) {
    auto [sender, receiver] = runtime::Oneshot<Result<void>>::open();
    std::move(workers_[next_++].job).send([capture = std::move(capture), sender = std::move(sender)]() mutable {
      try {
        std::move(sender).send(capture());
      } catch (...) {
      }
    });
    return std::move(receiver);
  }

 private:
  using Job = std::move_only_function<void()>;
  struct Worker {
    runtime::Oneshot<Job>::Sender job;
    runtime::JoinedThread thread;
  };
  std::array<Worker, 2> workers_;
  std::size_t next_ = 0;
};

LauncherError owner_lost_error() {
  return LauncherError{codes::SESSION_OWNER_LOST,
                       "O launcher foi interrompido. O supervisor encerrou o emulador e preservou os saves já "
                       "gravados."};
}

// A lease or request line; none when the input ended before it (the launcher gave up).
template <class T>
Result<std::optional<T>> read_launcher_line(LineReader& input) {
  auto line = input.read_line(runtime::StopSignal{}, runtime::no_deadline);
  if (!line) return std::unexpected(line.error());
  if (line->end == LineEnd::end_of_stream) return std::nullopt;
  auto record = read_supervisor_line<T>(line->text);
  if (!record) return std::unexpected(record.error());
  return std::move(*record);
}

// The seven checks of the request against the lease, in their order.
bool request_matches_lease(const SupervisorRequest& request, const SupervisorLeaseRequest& lease) {
  const std::string expected_purpose = lease.game_id ? "game" : "configuration";
  const Session& session = request.session;
  return session.game_id == lease.game_id && session.profile_id == lease.profile_id &&
         request.command.profile_id == lease.profile_id && session.purpose == expected_purpose &&
         request.database == lease.database && os::Uuid::parse(session.id).has_value();
}

os::ProcessCommand emulator_command(const LaunchCommand& launch) {
  os::ProcessCommand command;
  command.program = launch.program;
  for (const auto& argument : launch.args) command.arguments.push_back(argument.native());
  for (const auto& [name, value] : launch.environment) command.environment.emplace_back(name, value.native());
  command.working_directory = launch.working_directory;
  command.input = os::Stdio::null;
  return command;
}

// What ended the wait on the running emulator: its exit (or the wait's failure), or a read of standard
// input (a byte, the end of input, or the read's failure).
struct StdinOrExit {
  std::optional<os::IoResult<std::optional<os::ExitStatus>>> exit;
  Result<std::optional<std::byte>> byte = std::nullopt;
};

bool coin_flip() {
  thread_local std::minstd_rand random(std::random_device{}());
  return (random() & 1) != 0;
}

// Waits for the emulator's exit and for one byte of standard input at once; when both are ready, either
// may be taken. A byte already held by the reader is ready at once.
StdinOrExit next_stdin_byte_or_exit(LineReader& input, OwnedProcess& emulator) {
  for (;;) {
    bool input_ready = input.has_buffered();
    bool exited = false;
    if (!input_ready) {
      pollfd watched[2] = {{input.fd(), POLLIN, 0}, {emulator.process().pidfd(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {std::nullopt, std::unexpected(LauncherError::from_io_error())};
      }
      input_ready = watched[0].revents != 0;
      exited = watched[1].revents != 0;
    } else {
      auto ended = emulator.process().try_wait();
      exited = !ended || ended->has_value();
    }
    if (exited && (!input_ready || coin_flip())) {
      return {owned_process::wait_for_exit(emulator, runtime::StopSignal{}), std::nullopt};
    }
    if (input_ready) return {std::nullopt, input.read_byte()};
  }
}

Result<void> supervise_session(const std::filesystem::path& data_root, CaptureWorkers& workers) {
  // Declared in the order of acquisition: leaving the function releases them in the reverse order.
  LineReader input = LineReader::borrowing(standard_input);
  auto lease = read_launcher_line<SupervisorLeaseRequest>(input);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) return {};
  const SupervisorLeaseRequest& leased = **lease;

  // A game session marks the game as played before it locks it, so that a game still held by the emulator
  // of an earlier session is told apart from one another operation uses.
  std::optional<install::GameLock> session_mark;
  std::optional<install::GameLock> game_lock;
  if (leased.game_id) {
    auto marked = install::mark_game_session(data_root, *leased.game_id);
    if (!marked) return std::unexpected(marked.error());
    session_mark.emplace(std::move(*marked));
    auto locked = install::lock_game(data_root, *leased.game_id);
    if (!locked) return std::unexpected(locked.error());
    game_lock.emplace(std::move(*locked));
  }
  auto store = store::open_library_store(leased.database);
  if (!store) return std::unexpected(store.error());
  auto storage = EmulatorStorage::create(*store, data_root, host_target);
  if (!storage) return std::unexpected(storage.error());
  const std::filesystem::path& root = storage->root;
  if (leased.game_id) {
    auto installation = install::read_installation(*store, *leased.game_id);
    if (!installation) return std::unexpected(installation.error());
    if (!*installation) return fail(codes::GAME_NOT_INSTALLED, "Instale este jogo antes de jogar.");
    if ((*installation)->manifest.console_slug != leased.profile_id) return std::unexpected(supervisor_error());
  }
  auto profile = emulator::find_profile(leased.profile_id);
  if (!profile) return std::unexpected(profile.error());
  std::optional<emulator_storage::DataDirectoryLock> data_lock;
  if (profile->kind >= emulator::EmulatorKind::melonDs) {
    auto locked = emulator_storage::lock_data_directory(root, profile->kind, storage->target);
    if (!locked) return std::unexpected(locked.error());
    data_lock.emplace(std::move(*locked));
  }
  if (auto sent = send_event(standard_output, SupervisorReady{}); !sent) return sent;

  auto request = read_launcher_line<SupervisorRequest>(input);
  if (!request) return std::unexpected(request.error());
  if (!*request) return {};
  if (!request_matches_lease(**request, leased)) return std::unexpected(supervisor_error());
  Session session = (*request)->session;

  const std::string log_folder = "logs/sessions/" + session.id;
  if (auto made = managed_path::create_dir_all(root, log_folder); !made) return std::unexpected(made.error());
  auto stdout_log = managed_path::create_new_file(root, log_folder + "/stdout.log");
  if (!stdout_log) return std::unexpected(stdout_log.error());
  auto stderr_log = managed_path::create_new_file(root, log_folder + "/stderr.log");
  if (!stderr_log) return std::unexpected(stderr_log.error());

  // The game and the data folder stay refused to other sessions while the emulator runs, also when this
  // supervisor is gone before it.
  std::vector<int> locks;
  for (const auto* lock : {&session_mark, &game_lock}) {
    if (*lock) locks.push_back((*lock)->descriptor());
  }
  if (data_lock) locks.push_back(data_lock->descriptor());
  auto spawned = owned_process::spawn_owned(emulator_command((*request)->command), std::move(locks));
  if (!spawned) return std::unexpected(spawned.error());
  OwnedProcess& emulator = *spawned;

  auto [stdout_ended_sender, stdout_ended] = session::process_ended_signal();
  auto [stderr_ended_sender, stderr_ended] = session::process_ended_signal();
  CaptureResult stdout_capture =
      workers.run([pipe = emulator.take_output(), file = std::move(*stdout_log), ended = stdout_ended]() mutable {
        return session::capture_session_output(std::move(pipe), std::move(file), std::move(ended));
      });
  CaptureResult stderr_capture =
      workers.run([pipe = emulator.take_error(), file = std::move(*stderr_log), ended = stderr_ended]() mutable {
        return session::capture_session_output(std::move(pipe), std::move(file), std::move(ended));
      });

  bool stop_requested = false;
  bool owner_lost = false;
  std::optional<os::IoResult<std::optional<os::ExitStatus>>> exit;
  std::optional<LauncherError> close_warning;
  auto close_emulator = [&] {
    auto closed = session::close_session_process(emulator, session);
    if (!closed) {
      exit = std::unexpected(closed.error());
      return;
    }
    exit = std::optional<os::ExitStatus>(closed->status);
    close_warning = closed->warning;
  };
  if (!send_event(standard_output, SupervisorSpawned{static_cast<std::uint32_t>(emulator.id())})) {
    owner_lost = stop_requested = true;
    close_emulator();
  } else {
    auto woke = next_stdin_byte_or_exit(input, emulator);
    if (woke.exit) {
      exit = std::move(*woke.exit);
    } else {
      stop_requested = true;
      owner_lost = !woke.byte || !*woke.byte || **woke.byte != stop_byte;
      close_emulator();
    }
  }

  if (*exit && **exit) {
    const os::ExitStatus status = ***exit;
    session.exit_signal = status.signal;
    session::classify_exit(
        session, status.code ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*status.code)) : std::nullopt,
        stop_requested);
    if (close_warning) {
      session.status = "stoppedForcefully";
      session.error = close_warning;
    }
  } else {
    if (auto killed = owned_process::kill_and_wait(emulator); !killed) {
      std::fprintf(stderr, "Session cleanup: %s\n", killed.error().message().c_str());
      auto waited = owned_process::wait_for_exit(emulator, runtime::StopSignal{});
      if (!waited || !*waited) return std::unexpected(LauncherError::from_io_error());
    }
    session.status = "failed";
    session.error = LauncherError::from_io_error();
  }

  stdout_ended_sender.fire();
  stderr_ended_sender.fire();
  for (CaptureResult* capture : {&stdout_capture, &stderr_capture}) {
    auto result = capture->recv(runtime::StopSignal{});
    if (session.error) continue;
    if (!result) {
      session.error = supervisor_error();
    } else if (!*result && result->error().code != codes::SESSION_LOG_OPEN) {
      // The emulator has ended by now: a stream still open is held by processes it started and left
      // running (a Windows child under Wine, Wine's own services). The log's cut-off marker tells so; the
      // session's outcome stays the emulator's own.
      session.error = result->error();
    }
  }
  if (owner_lost && !session.error) session.error = owner_lost_error();
  session.ended_at = os::now_rfc3339();
  if (auto recorded = session::record_session_end(leased.database, session); !recorded) return recorded;
  if (owner_lost) return {};
  return send_event(standard_output, SupervisorFinished{session});
}

Result<void> run_supervisor(const std::vector<std::string>& command_line, CaptureWorkers& workers) {
  Result<void> result =
      command_line.size() == 3 ? supervise_session(command_line[2], workers) : std::unexpected(supervisor_error());
  if (result) return result;
  if (auto reported = send_event(standard_output, SupervisorError{result.error()}); !reported) {
    std::fprintf(stderr, "Session supervisor: %s; report: %s\n", result.error().display().c_str(),
                 reported.error().display().c_str());
  }
  return result;
}

std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> elements;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    elements.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return elements;
}

}  // namespace

void run_session_supervisor() {
  const std::vector<std::string> command_line = own_command_line();
  if (command_line.size() < 2 || command_line[1] != supervisor_switch) return;
  os::ignore_sigpipe();
  CaptureWorkers workers;
  if (!workers.start()) {
    std::fprintf(stderr, "Session supervisor runtime: no thread could start\n");
    std::_Exit(1);
  }
  const bool succeeded = run_supervisor(command_line, workers).has_value();
  // A capture still running is dropped with the process, as the role's end demands.
  std::fflush(nullptr);
  std::_Exit(succeeded ? 0 : 1);
}

}  // namespace launcher::session_supervisor
