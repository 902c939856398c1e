// Kills the install-crash program at every marked point of each operation, and after random delays,
// then runs the start in a new process and checks that the game is either as before the operation or
// fully committed, with nothing left in "staging" or "trash" and no row naming a missing folder.
#include <random>

#include "support/install_fixture.hpp"

namespace launcher::install {
namespace {

using namespace install_fixture;

// The order matters: name_of and crash index their tables by the enumerator's value, so a new
// operation needs an entry at the same place in both.
enum class Operation { install, update, uninstall, uninstall_cleared, discard, sweep };
// What the game's row says after the recovery start: the same row as before the crash, a row whose
// path ends in this run's job id, or no row.
enum class Outcome { before, fresh, none };

const char* name_of(Operation operation) {
  constexpr const char* names[] = {"install", "update", "uninstall", "uninstall of a cleared job", "discard", "sweep"};
  return names[static_cast<int>(operation)];
}

// Large enough that a random kill lands inside extraction and hashing now and then.
Artifact big_rom(char fill) { return rom(std::string(4 * 1024 * 1024, fill)); }

// One crash of one operation: the constructor builds the library state, crash runs the operation
// in a child process, start_and_check recovers and inspects what is left, and expect_resumable
// tries the job again. before_ and job_ describe a single setup, so each crash takes a new object.
class CrashRun : public InstallLibrary {
 public:
  explicit CrashRun(Operation operation) : operation_(operation) {
    switch (operation) {
      case Operation::install:
        job_ = prepare(manifest_of(game_a, {big_rom('a')}, "game.sfc"), {big_rom('a')});
        break;
      case Operation::update:
        installed(game_a, {big_rom('a')}, "game.sfc", 'a');
        job_ = prepare(manifest_of(game_a, {big_rom('b')}, "game.sfc", 'b'), {big_rom('b')});
        break;
      case Operation::uninstall:
      case Operation::uninstall_cleared:
        job_ = installed(game_a);
        if (operation == Operation::uninstall_cleared) clear_job(job_);
        break;
      case Operation::discard:
      case Operation::sweep:
        job_ = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
        // With commits broken the install ends in INSTALL_COMMIT_PENDING, which leaves an
        // uncommitted job for discard to drop or the sweep to commit. Commits are mended again
        // before the child process runs.
        break_commits();
        EXPECT_EQ(code_of(install(job_)), "INSTALL_COMMIT_PENDING");
        mend_commits();
        library.force_status(job_, "error");
        break;
    }
    before_ = row_of(game_a);
  }

  // Runs the operation in its own process, killed at `point` or once `delay` has passed.
  void crash(const std::string& point, std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    // Picked by the value of operation_. Uninstall goes by game id, install and discard by job id;
    // the sweep has no command of its own and runs as the program's start.
    const std::vector<std::string> arguments[] = {{"install", job_},     {"install", job_}, {"uninstall", game_a},
                                                  {"uninstall", game_a}, {"discard", job_}, {"start"}};
    auto process = spawn(point, arguments[static_cast<int>(operation_)]);
    if (!process) return;
    // No status by the deadline, or a failed wait, leads to the kill; a process that finished
    // within the delay is left alone.
    if (delay && !process->wait(runtime::StopSignal{}, runtime::Clock::now() + *delay).value_or(std::nullopt)) {
      EXPECT_TRUE(process->kill_and_wait());
    }
    EXPECT_TRUE(process->wait(runtime::StopSignal{}));
  }

  // The next start, then the checks every crash must pass; returns what became of the game.
  std::optional<Outcome> start_and_check() {
    auto start = spawn("-", {"start"});
    if (!start) return std::nullopt;
    const auto status = start->wait(runtime::StopSignal{});
    EXPECT_EQ(status.value_or(std::nullopt), (os::ExitStatus{0, std::nullopt})) << "the start succeeds";
    EXPECT_EQ(tree(data() / "staging"), std::vector<std::string>{});
    EXPECT_EQ(tree(data() / "trash"), std::vector<std::string>{});
    std::vector<std::string> folders;
    // With an error code, a missing game folder gives an end iterator instead of an exception, so
    // folders stays empty.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data() / "installations" / game_a, error)) {
      folders.push_back(entry.path().filename());
    }

    const auto row = row_of(game_a);
    const std::string fresh_path = "installations/" + game_a + "/" + job_;
    if (row) {
      const Receipt receipt = receipt_of(data() / row->relative_path);
      EXPECT_EQ(receipt.installation, *row);
      EXPECT_EQ(code_of(verify_installed_files(store(), opened_folder(data() / row->relative_path), receipt,
                                               download::JobControl::unstoppable(), false)),
                "");
      EXPECT_EQ(folders, (std::vector<std::string>{fs::path(row->relative_path).filename().string()}));
    } else {
      EXPECT_EQ(folders, std::vector<std::string>{});
    }
    // Tested first because before_ is empty too when the game had no row: an install that left
    // nothing counts as none, not before.
    if (!row) return Outcome::none;
    // Comes before the path test, since in an uninstall job_ belongs to the installed version and
    // the unchanged row may carry that same path.
    if (row == before_) return Outcome::before;
    if (row->relative_path == fresh_path) {
      EXPECT_EQ(library.status_of(job_), "ready|NULL");
      EXPECT_FALSE(fs::exists(data() / "downloads" / job_));
      return Outcome::fresh;
    }
    ADD_FAILURE() << "the game is neither as before nor committed";
    return std::nullopt;
  }

  // A job the start left paused installs again from the downloads it kept.
  void expect_resumable() {
    if (operation_ != Operation::install && operation_ != Operation::update) return;
    if (library.status_of(job_) != "paused|NULL") return;
    library.force_status(job_, "verifying");
    EXPECT_EQ(code_of(install(job_)), "");
  }

 private:
  std::optional<os::Process> spawn(const std::string& point, const std::vector<std::string>& operation) {
    os::ProcessCommand command;
    command.program = INSTALL_CRASH_PROGRAM;
    command.arguments = {data().string(), point};
    command.arguments.insert(command.arguments.end(), operation.begin(), operation.end());
    command.error = os::Stdio::null;
    auto process = os::Process::spawn(command);
    EXPECT_TRUE(process);
    if (!process) return std::nullopt;
    return std::move(*process);
  }

  Operation operation_;
  std::string job_;
  std::optional<Installation> before_;
};

TEST(InstallCrash, EveryMarkedPoint) {
  struct Case {
    Operation operation;
    std::string point;
    Outcome outcome;
  };
  // The outcome shows on which side of the point of no return the kill fell. An install killed at
  // "staging-verified" leaves no game, but at "moved-into-place" the next start commits the
  // folder. An uninstall killed at "moved-to-trash" gets its folder back; from "row-deleted" on,
  // the game stays gone.
  const std::vector<Case> cases = {
      {Operation::install, "extracted", Outcome::none},
      {Operation::install, "receipt-written", Outcome::none},
      {Operation::install, "staging-verified", Outcome::none},
      {Operation::install, "moved-into-place", Outcome::fresh},
      {Operation::update, "extracted", Outcome::before},
      {Operation::update, "moved-into-place", Outcome::fresh},
      {Operation::update, "committed", Outcome::fresh},
      {Operation::update, "deleting", Outcome::fresh},
      {Operation::update, "previous-deleted", Outcome::fresh},
      {Operation::uninstall, "moved-to-trash", Outcome::before},
      {Operation::uninstall_cleared, "moved-to-trash", Outcome::before},
      {Operation::uninstall, "row-deleted", Outcome::none},
      {Operation::uninstall_cleared, "row-deleted", Outcome::none},
      {Operation::uninstall, "deleting", Outcome::none},
      {Operation::discard, "deleting", Outcome::none},
      {Operation::sweep, "sweep-verified", Outcome::fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.operation)) + " killed at " + c.point);
    CrashRun run(c.operation);
    run.crash(c.point);
    EXPECT_EQ(run.start_and_check(), c.outcome);
    run.expect_resumable();
  }
}

TEST(InstallCrash, RandomKills) {
  // The seed goes into each run's trace, so the delays of a failing test can be drawn again,
  // though where a kill lands still depends on timing.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 80);
  // The results a kill at an arbitrary moment may lead to. A discard killed before it takes hold
  // leaves the pending install for the start to commit, hence fresh; a killed sweep is finished by
  // the next start, so only fresh will do.
  const std::vector<std::pair<Operation, std::vector<Outcome>>> operations = {
      {Operation::install, {Outcome::none, Outcome::fresh}},
      {Operation::update, {Outcome::before, Outcome::fresh}},
      {Operation::uninstall, {Outcome::before, Outcome::none}},
      {Operation::uninstall_cleared, {Outcome::before, Outcome::none}},
      {Operation::discard, {Outcome::none, Outcome::fresh}},
      {Operation::sweep, {Outcome::fresh}},
  };
  for (int i = 0; i < 50; ++i) {
    // Goes round the six operations: 50 runs give install and update 9 each and the other four 8.
    const auto& [operation, allowed] = operations[static_cast<std::size_t>(i) % operations.size()];
    const std::chrono::milliseconds delay(delay_ms(random));
    SCOPED_TRACE(std::string(name_of(operation)) + " killed after " + std::to_string(delay.count()) + " ms, seed " +
                 std::to_string(seed));
    CrashRun run(operation);
    run.crash("-", delay);
    const auto outcome = run.start_and_check();
    EXPECT_TRUE(outcome && std::ranges::find(allowed, *outcome) != allowed.end());
    run.expect_resumable();
  }
}

}  // namespace
}  // namespace launcher::install
