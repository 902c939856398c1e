#include "os/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "os/pipe.hpp"
#include "support/process_probe.hpp"
#include "support/temp_folder.hpp"

using namespace launcher::os;
using launcher::runtime::Clock;
using launcher::runtime::StopSignal;
using launcher::test::descriptor_targets;
using launcher::test::eventually;

namespace {

// The spawn set-up call this test program fails, as for want of memory; none when empty.
std::string failing_set_up;

// The set-up call `name`: fails when named in `failing_set_up`, else hands over to the C library's.
template <class... Arguments>
int set_up_call(const std::string& name, Arguments... arguments) {
  if (failing_set_up == name) return ENOMEM;
  const auto next = reinterpret_cast<int (*)(Arguments...)>(::dlsym(RTLD_NEXT, name.c_str()));
  return next(arguments...);
}

}  // namespace

// This program's own definitions of the set-up calls, which the process code links to before the C
// library's.
extern "C" {
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int target) noexcept {
  return set_up_call("posix_spawn_file_actions_adddup2", actions, fd, target);
}
int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions, int from) noexcept {
  return set_up_call("posix_spawn_file_actions_addclosefrom_np", actions, from);
}
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* folder) noexcept {
  return set_up_call("posix_spawn_file_actions_addchdir_np", actions, folder);
}
int posix_spawnattr_setsigdefault(posix_spawnattr_t* attributes, const sigset_t* signals) noexcept {
  return set_up_call("posix_spawnattr_setsigdefault", attributes, signals);
}
int posix_spawnattr_setsigmask(posix_spawnattr_t* attributes, const sigset_t* signals) noexcept {
  return set_up_call("posix_spawnattr_setsigmask", attributes, signals);
}
int posix_spawnattr_setflags(posix_spawnattr_t* attributes, short flags) noexcept {
  return set_up_call("posix_spawnattr_setflags", attributes, flags);
}
}

namespace {

// Everything the descriptor delivers until its end.
std::string read_to_end(const launcher::managed_path::OpenFile& file) {
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    auto got = read_some(file.fd(), buffer, StopSignal{});
    if (!got) ADD_FAILURE() << got.error().message();
    if (!got || *got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

ProcessCommand program(std::filesystem::path path, std::vector<std::string> arguments = {}) {
  ProcessCommand command;
  command.program = std::move(path);
  command.arguments = std::move(arguments);
  return command;
}

ProcessCommand shell(std::string script) {
  auto command = program("/bin/sh", {"-c", std::move(script)});
  command.output = Stdio::pipe;
  return command;
}

ProcessCommand with_directory(ProcessCommand command, std::filesystem::path directory) {
  command.working_directory = std::move(directory);
  return command;
}

ProcessCommand with_variable(ProcessCommand command, std::string name, std::string value) {
  command.environment.emplace_back(std::move(name), std::move(value));
  return command;
}

Process sleeper() {
  auto command = program("sleep", {"1000"});
  command.output = Stdio::pipe;
  auto process = Process::spawn(command);
  EXPECT_TRUE(process) << process.error().message();
  return std::move(*process);
}

}  // namespace

TEST(Process, PipesWorkingDirectoryAddedVariablesAndExitCode) {
  const std::string directory = testing::TempDir();
  setenv("LAUNCHER_TEST_KEPT", "kept", 1);
  setenv("LAUNCHER_TEST_REPLACED", "old", 1);
  auto command = with_variable(
      with_directory(shell("read line; echo \"$line $LAUNCHER_TEST_KEPT $LAUNCHER_TEST_REPLACED $(pwd)\"; "
                           "echo oops >&2; exit 3"),
                     directory),
      "LAUNCHER_TEST_REPLACED", "new");
  command.input = Stdio::pipe;
  command.error = Stdio::pipe;
  auto process = Process::spawn(command);
  ASSERT_TRUE(process) << process.error().message();

  {
    auto input = process->take_input();
    const std::string line = "hello\n";
    ASSERT_TRUE(write_all(input.fd(), std::as_bytes(std::span(line)), StopSignal{}));
  }
  const std::string expected_directory = std::filesystem::canonical(directory).string();
  EXPECT_EQ(read_to_end(process->take_output()), "hello kept new " + expected_directory + "\n");
  EXPECT_EQ(read_to_end(process->take_error()), "oops\n");
  EXPECT_EQ(process->wait(StopSignal{}).value(), (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(process->try_wait().value(), (ExitStatus{3, std::nullopt})) << "kept once seen";
  EXPECT_TRUE(process->kill()) << "killing an ended child is no error";
}

TEST(Process, RefusedCommands) {
  const struct {
    ProcessCommand command;
    std::errc error;
  } cases[] = {
      {program("/nonexistent/program"), std::errc::no_such_file_or_directory},
      {program("launcher-no-such-program-anywhere"), std::errc::no_such_file_or_directory},
      {with_directory(program("/bin/true"), "/nonexistent/folder"), std::errc::no_such_file_or_directory},
      {program("/bin/true", {std::string("a\0b", 3)}), std::errc::invalid_argument},
      {with_variable(program("/bin/true"), "A=B", "c"), std::errc::invalid_argument},
      {with_variable(program("/bin/true"), "", "c"), std::errc::invalid_argument},
      {with_variable(program("/bin/true"), "A", std::string("\0", 1)), std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto process = Process::spawn(c.command);
    ASSERT_FALSE(process) << c.command.program;
    EXPECT_EQ(process.error(), c.error) << c.command.program;
  }
}

TEST(Process, TheChildGetsItsStandardStreamsOnly) {
  // Held without close-on-exec, as descriptors the launcher inherited from whoever started it.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int inherited[] = {::fcntl(null, F_DUPFD, 7), ::fcntl(null, F_DUPFD, 251)};
  auto process = Process::spawn(shell("ls /proc/$$/fd"));  // the shell's own descriptors
  ASSERT_TRUE(process) << process.error().message();
  std::set<std::string> listed;
  std::istringstream lines(read_to_end(process->take_output()));
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2"})) << "inherited " << inherited[0] << " and " << inherited[1];
  EXPECT_EQ(process->wait(StopSignal{}).value(), (ExitStatus{0, std::nullopt}));
  for (const int fd : {null, inherited[0], inherited[1]}) ::close(fd);
}

// A start whose set-up cannot be made starts no child: without its streams in place, the closing of every
// descriptor above them, its working folder, or its signals and session as asked, the child would hold or
// do what it must not.
TEST(Process, AStartWhoseSetUpFailsStartsNoChild) {
  auto command = shell("ls /proc/$$/fd");
  command.working_directory = "/";
  for (const auto* call : {"posix_spawn_file_actions_adddup2", "posix_spawn_file_actions_addclosefrom_np",
                           "posix_spawn_file_actions_addchdir_np", "posix_spawnattr_setsigdefault",
                           "posix_spawnattr_setsigmask", "posix_spawnattr_setflags"}) {
    failing_set_up = call;
    auto process = Process::spawn(command);
    failing_set_up.clear();
    ASSERT_FALSE(process) << call << ": started without its set-up";
    EXPECT_EQ(process.error(), std::errc::not_enough_memory) << call;
  }
}

// A keeper holds the descriptors it was given, and nothing else, for exactly as long as the watched process
// runs, and so does a lock held through them.
TEST(Process, AKeeperHoldsItsDescriptorsUntilTheWatchedProcessEnds) {
  const launcher::test::TempFolder folder("keeper");
  const auto file = folder / "lock";
  const auto locked_elsewhere = [&] {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return refused;
  };
  // The held descriptor stands above others it is not given, so that the numbers below a kept one are
  // closed too, and not only those above the last.
  const int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int held = ::fcntl(opened, F_DUPFD_CLOEXEC, 300);
  ::close(opened);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const int null = ::open("/dev/null", O_RDONLY);  // not even close-on-exec
  const int not_given[] = {null, ::fcntl(null, F_DUPFD, 7), ::fcntl(null, F_DUPFD, 251)};
  auto watched = sleeper();
  auto keeper = Process::start_keeper({held}, watched.pidfd());
  ASSERT_TRUE(keeper) << keeper.error().message();
  for (const int fd : {held, not_given[0], not_given[1], not_given[2]}) ::close(fd);

  // The keeper lets go of everything else at once after its start, which may take a moment under load.
  const std::multiset<std::string> kept{file.string(), "anon_inode:[pidfd]"};
  std::multiset<std::string> targets;
  EXPECT_TRUE(eventually([&] { return (targets = descriptor_targets(keeper->id())) == kept; }));
  EXPECT_EQ(targets, kept);
  EXPECT_TRUE(locked_elsewhere());
  EXPECT_EQ(keeper->try_wait().value(), std::nullopt);

  ASSERT_TRUE(watched.kill_and_wait());
  EXPECT_EQ(keeper->wait(StopSignal{}, Clock::now() + std::chrono::seconds(10)).value(), (ExitStatus{0, std::nullopt}));
  EXPECT_FALSE(locked_elsewhere());
}

TEST(Process, ChildStartsWithSigpipeAtItsDefault) {
  // The launcher ignores SIGPIPE; a child writing into a closed pipe must still die of it.
  auto command = program("yes");
  command.output = Stdio::pipe;
  auto process = Process::spawn(command);
  ASSERT_TRUE(process);
  { auto output = process->take_output(); }
  EXPECT_EQ(process->wait(StopSignal{}).value(), (ExitStatus{std::nullopt, SIGPIPE}));
}

TEST(Process, ChildIsKilledWhenItsHandleDrops) {
  launcher::managed_path::OpenFile output;
  {
    Process process = sleeper();
    output = process.take_output();
  }
  // Only the child held the pipe's writing end, so the end of the stream shows it is gone.
  EXPECT_EQ(read_to_end(output), "");
}

TEST(Process, ReleasedChildOutlivesItsHandle) {
  pid_t pid = -1;
  {
    Process process = sleeper();
    pid = process.id();
    process.release();
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(Process, WaitRacingATimeOutLeavesTheHandleUsable) {
  Process process = sleeper();
  EXPECT_EQ(process.wait(StopSignal{}, Clock::now()).value(), std::nullopt);
  EXPECT_EQ(process.try_wait().value(), std::nullopt);

  StopSignal stop;
  std::thread stopper([stop] { stop.request_stop(); });
  EXPECT_EQ(process.wait(stop).value(), std::nullopt) << "woken by its stop signal";
  stopper.join();

  EXPECT_EQ(process.kill_and_wait().value(), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_EQ(process.wait(StopSignal{}, Clock::now()).value(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(Process, ExitWinsOverAPassedDeadline) {
  auto process = Process::spawn(shell("exit 0"));
  ASSERT_TRUE(process);
  // Wait for the end first, through the output pipe closing, then look with a deadline in the past.
  EXPECT_EQ(read_to_end(process->take_output()), "");
  std::optional<ExitStatus> status;
  while (!status) status = process->wait(StopSignal{}, Clock::now()).value();
  EXPECT_EQ(status, (ExitStatus{0, std::nullopt}));
}

TEST(Pipe, ReadEndsAtItsDeadlineOrStop) {
  Process process = sleeper();
  auto output = process.take_output();
  std::byte buffer[16];
  EXPECT_EQ(read_some(output.fd(), buffer, StopSignal{}, Clock::now()).error(), std::errc::timed_out);
  StopSignal stopped;
  stopped.request_stop();
  EXPECT_EQ(read_some(output.fd(), buffer, stopped).error(), std::errc::operation_canceled);
}

TEST(Pipe, WriteToAGoneReaderFailsInsteadOfRaisingSigpipe) {
  auto command = program("/bin/true");
  command.input = Stdio::pipe;
  auto process = Process::spawn(command);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait(StopSignal{}));
  auto input = process->take_input();
  const std::string byte = "S";
  EXPECT_EQ(write_all(input.fd(), std::as_bytes(std::span(byte)), StopSignal{}).error(), std::errc::broken_pipe);
}
