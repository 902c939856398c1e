#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string_view>

#include "os/pipe.hpp"
#include "os/pipe_internal.hpp"

extern char** environ;

namespace launcher::os {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "NAME=value" entries: the inherited environment with the command's variables put over it.
IoResult<std::vector<std::string>> environment_for(const ProcessCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : command.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return io_error(EINVAL);
    }
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The result of one set-up call of posix_spawn (0, or the error number it returns).
IoResult<void> set_up(int result) {
  if (result != 0) return io_error(result);
  return {};
}

// The spawn's file actions and attributes, destroyed however the spawn ends. Every call that adds to them
// is checked: a child started without an action it was given (one that failed for want of memory) would
// keep what it must not.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_made = false, attributes_made = false;

  IoResult<void> init() {
    if (auto made = set_up(posix_spawn_file_actions_init(&actions)); !made) return made;
    actions_made = true;
    if (auto made = set_up(posix_spawnattr_init(&attributes)); !made) return made;
    attributes_made = true;
    return {};
  }
  ~SpawnSetup() {
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
    if (attributes_made) posix_spawnattr_destroy(&attributes);
  }
};

// One standard stream of the child: the descriptor it gets, and the parent's end of a pipe.
struct StreamEnds {
  managed_path::OpenFile child;
  managed_path::OpenFile parent;
};

IoResult<StreamEnds> stream_for(Stdio mode, bool child_reads) {
  StreamEnds ends;
  if (mode == Stdio::null) {
    const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return last_io_error();
    ends.child = managed_path::OpenFile(fd);
  } else if (mode == Stdio::pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_io_error();
    const int child = child_reads ? fds[0] : fds[1];
    const int parent = child_reads ? fds[1] : fds[0];
    ends.child = managed_path::OpenFile(child);
    ends.parent = managed_path::OpenFile(parent);
    if (::fcntl(parent, F_SETFL, O_NONBLOCK) != 0) return last_io_error();
  }
  return ends;
}

// The child's file actions: its three standard streams and nothing else above them (closing a number that
// is not open is no error), and its working folder.
IoResult<void> add_file_actions(posix_spawn_file_actions_t& actions, const ProcessCommand& command,
                                const StreamEnds (&streams)[3]) {
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the copy, so the child keeps exactly this stream.
    if (streams[target].child.fd() < 0) continue;
    if (auto added = set_up(posix_spawn_file_actions_adddup2(&actions, streams[target].child.fd(), target)); !added) {
      return added;
    }
  }
  if (auto added = set_up(posix_spawn_file_actions_addclosefrom_np(&actions, 3)); !added) return added;
  if (!command.working_directory) return {};
  return set_up(posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str()));
}

// The child starts with every signal at its default and none blocked (the launcher's ignored SIGPIPE must
// not carry over into it), in a session of its own when `new_session`.
IoResult<void> set_signals_and_session(posix_spawnattr_t& attributes, bool new_session) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (auto set = set_up(posix_spawnattr_setsigdefault(&attributes, &all)); !set) return set;
  if (auto set = set_up(posix_spawnattr_setsigmask(&attributes, &none)); !set) return set;
  return set_up(posix_spawnattr_setflags(
      &attributes,
      static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (new_session ? POSIX_SPAWN_SETSID : 0))));
}

// The keeper's whole life in the forked child. Raw system calls only: no lock another thread of the parent
// held at the fork (the allocator's, a sanitizer's) may be needed here.
[[noreturn]] void keep_until_exit(const std::vector<int>& sorted_kept, int watched) {
  unsigned int next = 0;
  for (const int fd : sorted_kept) {
    const auto kept = static_cast<unsigned int>(fd);
    if (kept > next) ::syscall(SYS_close_range, next, kept - 1, 0);
    next = kept + 1;
  }
  ::syscall(SYS_close_range, next, ~0U, 0);
  pollfd ended{watched, POLLIN, 0};
  while (::syscall(SYS_ppoll, &ended, 1, nullptr, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, std::nullopt};
  return {std::nullopt, info.si_status};
}

}  // namespace

IoResult<Process> Process::spawn(const ProcessCommand& command) {
  ignore_sigpipe();
  std::vector<std::string> argument_texts{command.program.string()};
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  for (const auto& text : argument_texts) {
    if (has_nul(text)) return io_error(EINVAL);
  }
  auto environment = environment_for(command);
  if (!environment) return std::unexpected(environment.error());

  StreamEnds streams[3];
  const Stdio modes[3] = {command.input, command.output, command.error};
  for (int target = 0; target < 3; ++target) {
    auto ends = stream_for(modes[target], target == 0);
    if (!ends) return std::unexpected(ends.error());
    streams[target] = std::move(*ends);
  }
  SpawnSetup setup;
  if (auto made = setup.init(); !made) return std::unexpected(made.error());
  if (auto added = add_file_actions(setup.actions, command, streams); !added) return std::unexpected(added.error());
  auto set = set_signals_and_session(setup.attributes, command.new_session);
  if (!set) return std::unexpected(set.error());

  auto argv = pointers_to(argument_texts);
  auto envp = pointers_to(*environment);
  const bool search_path = command.program.string().find('/') == std::string::npos;
  pid_t pid = -1;
  const int failed = (search_path ? posix_spawnp : posix_spawn)(&pid, argv[0], &setup.actions, &setup.attributes,
                                                                argv.data(), envp.data());
  if (failed != 0) return io_error(failed);

  auto adopted = adopt(pid);
  if (!adopted) return std::unexpected(adopted.error());
  Process process = std::move(*adopted);
  process.input_ = std::move(streams[0].parent);
  process.output_ = std::move(streams[1].parent);
  process.error_ = std::move(streams[2].parent);
  return process;
}

IoResult<Process> Process::adopt(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return io_error(error);
  }
  return Process(pid, pidfd);
}

IoResult<Process> Process::start_keeper(std::vector<int> descriptors, int watched) {
  descriptors.push_back(watched);
  std::ranges::sort(descriptors);
  const pid_t pid = ::fork();
  if (pid < 0) return last_io_error();
  if (pid == 0) keep_until_exit(descriptors, watched);
  return adopt(pid);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      released_(other.released_),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    released_ = other.released_;
    status_ = other.status_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Process::~Process() {
  if (pidfd_ < 0) return;
  if (!released_ && !status_) (void)kill_and_wait();
  ::close(pidfd_);
}

IoResult<std::optional<ExitStatus>> Process::reap(bool block) {
  std::lock_guard lock(reaping_);
  if (status_) return status_;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG)) !=
         0) {
    if (errno != EINTR) return last_io_error();
  }
  if (info.si_pid == 0) return std::nullopt;  // still running (WNOHANG)
  status_ = status_from(info);
  return status_;
}

IoResult<std::optional<ExitStatus>> Process::try_wait() { return reap(false); }

IoResult<std::optional<ExitStatus>> Process::wait(const runtime::StopSignal& stop,
                                                  runtime::Clock::time_point deadline) {
  {
    std::lock_guard lock(reaping_);
    if (status_) return status_;
  }
  // The pidfd becomes readable when the child ends; the reap then does not block.
  auto waited = wait_for_fd(pidfd_, POLLIN, stop, deadline);
  if (!waited) return std::unexpected(waited.error());
  if (*waited != FdWait::ready) return std::nullopt;
  return reap(true);
}

IoResult<void> Process::kill() {
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return last_io_error();
  }
  return {};
}

IoResult<void> Process::kill_group() {
  std::lock_guard lock(reaping_);
  if (status_) return {};  // reaped: its group's number may be another's by now
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return last_io_error();
  return {};
}

IoResult<ExitStatus> Process::kill_and_wait() {
  if (auto killed = kill(); !killed) return std::unexpected(killed.error());
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  return **status;
}

}  // namespace launcher::os
