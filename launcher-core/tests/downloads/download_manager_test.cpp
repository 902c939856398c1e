/*
 * Runs the download manager with transfers held at a gate, so a test decides when jobs go on, and
 * checks stored statuses, answers and event order. A typical test starts the manager, enqueues
 * jobs, waits until their attempts are held, sends requests, opens the gate and waits for events.
 * Requests answered only after a job is settled are sent from another thread, since the test's own
 * thread has to open the gate. The settlement tests call the functions directly without a running
 * loop, and the last test uses real transfers while a second connection locks the database.
 */
#include "downloads/download.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "downloads/download_internal.hpp"
#include "queue/download_store.hpp"
#include "support/download_job_fixture.hpp"
#include "support/thread_fail_shim.hpp"

namespace launcher::download {
namespace {

using download_job_fixture::EventLog;
using download_job_fixture::quick_policy;
using install_fixture::Artifact;
using namespace std::chrono_literals;

// Holds every transfer attempt at its start until the test opens the gate, recording each stop request
// the attempt's control receives meanwhile; then the real transfer runs (and sees any stop at once).
class GatedTransfer {
 public:
  // The returned function keeps a pointer to this object, so the gate must outlive any manager
  // that was given it. All jobs of that manager share the one gate.
  ArtifactTransfer transfer() {
    return [this](const LibraryStore& store, const std::filesystem::path& data, std::string_view job,
                  std::string_view artifact, const std::optional<std::string>& source, const SpaceProbe& probe,
                  const JobControl& control, const EventSender& events,
                  const download_http::TestClientSettings& test_client) {
      hold(control);
      return download_http::transfer_artifact(store, data, job, artifact, source, probe, control, events, test_client);
    };
  }

  // The gate stays open until reset, so later attempts, including a job's second start, pass
  // without waiting.
  void open() {
    change([&] { open_ = true; });
  }
  // Closes the gate again and forgets what it saw, for the next case of a table.
  void reset() {
    change([&] {
      open_ = false;
      held_ = 0;
      stops_.clear();
    });
  }

  // Waits until `count` attempts are held, or `count` stop requests of `value` were seen.
  void wait_held(std::size_t count) {
    wait([&] { return held_ >= count; });
  }
  void wait_stops(std::uint8_t value, std::size_t count) {
    // The standard count is signed, hence the cast. Stops are counted over all held attempts
    // together, not per job.
    wait([&] { return std::ranges::count(stops_, value) >= static_cast<std::ptrdiff_t>(count); });
  }

 private:
  // Takes the control by value, so the waiting is done on a copy and the transfer afterwards
  // receives the caller's own object.
  void hold(JobControl control) {
    // Counts arrivals and does not go down when an attempt leaves. Without a reset between cases,
    // wait_held(1) would return at once because of the previous case's job.
    change([&] { ++held_; });
    for (;;) {
      {
        // The lock covers only this look at the flag. Held during the wait, it would keep open and
        // reset out, and change, which locks the same mutex, would deadlock.
        std::lock_guard lock(mutex_);
        if (open_) return;
      }
      // The short wait only lets the loop look at the gate again.
      if (control.wait_changed(runtime::Clock::now() + 5ms)) change([&] { stops_.push_back(control.value()); });
    }
  }

  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  template <class P>
  void wait(P predicate) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, predicate);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t held_ = 0;
  // Values in the order they were seen: 1 for a pause and 2 for a cancel, as the tests wait for
  // them.
  std::vector<std::uint8_t> stops_;
};

class ManagerTest : public download_job_fixture::JobTest {
 protected:
  ManagerTest() {
    std::vector<CatalogGame> games;
    // Jobs can be enqueued for games 1 to 6 only; the prioritize test uses all six in its two
    // rounds.
    for (int n = 1; n <= 6; ++n) games.push_back(store_fixture::game(n, "Game " + std::to_string(n)));
    EXPECT_TRUE(store::apply_catalog_snapshot(store(), store_fixture::snapshot(games, 'b'), "2026-01-02T00:00:00Z"));
  }

  ~ManagerTest() override {
    // A held attempt leaves only through an open gate, so the gate opens before the manager is
    // destroyed. Otherwise a test that ends early could leave job threads waiting here for good.
    gate.open();
    manager.reset();
  }

  static std::string game(int n) { return store_fixture::game(n, "").id; }

  // Every transfer passes the gate unless the test brings its own; no mirrors are ever asked.
  void start(std::uint8_t concurrency = 2, std::optional<ArtifactTransfer> transfer = {}) {
    const RunnerSettings settings{std::nullopt, &install::available_space_probe,
                                  transfer ? *transfer : gate.transfer()};
    // Stored before the manager is created, so the loop has the wanted limit from its first
    // scheduling.
    ASSERT_TRUE(download_store::set_concurrency(store(), concurrency));
    auto made = DownloadManager::create(store(), data(), quick_policy, settings);
    ASSERT_TRUE(made) << made.error().display();
    manager = std::move(*made);
    // The log is attached between creating the manager and starting its loop, so it sees the first
    // job's first event. A second start in the same test replaces the log, and with it the earlier
    // events.
    log.emplace(manager->subscribe());
    const auto started = ensure_download_worker(*manager);
    ASSERT_TRUE(started) << started.error().display();
  }

  // Enqueues a one-artifact job of game `n` through the manager.
  std::string enqueue(int n) {
    const auto job =
        manager->request(Enqueue{served_manifest(game(n), {install_fixture::rom("rom " + std::to_string(n))})});
    // On failure the empty id lets the calling test continue to its own checks.
    EXPECT_TRUE(job) << job.error().display();
    return job ? job->id : "";
  }

  template <class Request>
  auto later(Request request) {
    return std::async(std::launch::async,
                      [this, r = std::move(request)]() mutable { return manager->request(std::move(r)); });
  }

  std::string status(const std::string& job) const {
    const auto text = status_of(job);
    // The stored text is the status and the error joined by a bar, so "paused|NULL" becomes
    // "paused".
    return text.substr(0, text.find('|'));
  }

  GatedTransfer gate;
  std::unique_ptr<DownloadManager> manager;
  std::optional<EventLog> log;
};

TEST_F(ManagerTest, JobsStartInQueueOrderUpToTheConcurrency) {
  start(2);
  // Enqueued while nothing can run yet: the gate holds the first two as soon as they start.
  const auto first = enqueue(1);
  const auto second = enqueue(2);
  gate.wait_held(2);
  const auto third = enqueue(3);
  EXPECT_EQ(status(third), "queued");
  gate.open();
  log->wait_for_state(third, DownloadStatus::ready);
  log->wait_for_state(first, DownloadStatus::ready);
  log->wait_for_state(second, DownloadStatus::ready);
  // The third starts only once one of the first two has been settled.
  const auto& seen = log->seen();
  const auto index = [&](const std::string& job, DownloadStatus s) {
    return std::ranges::find_if(seen,
                                [&](const auto& e) {
                                  const auto* c = std::get_if<DownloadStateChanged>(&e);
                                  return c && c->job.id == job && c->job.status == s;
                                }) -
           seen.begin();
  };
  EXPECT_LT(index(first, DownloadStatus::downloading), index(second, DownloadStatus::downloading));
  // With two places, the earlier of the two finishes has to come before the third start. The later
  // finish may fall on either side of it, so it is not compared.
  EXPECT_LT(std::min(index(first, DownloadStatus::ready), index(second, DownloadStatus::ready)),
            index(third, DownloadStatus::downloading));
  EXPECT_EQ(log->states_of(first), (std::vector{DownloadStatus::downloading, DownloadStatus::verifying,
                                                DownloadStatus::installing, DownloadStatus::ready}));
}

TEST_F(ManagerTest, StopsOfARunningJobAreAnsweredWhenItIsSettled) {
  struct Step {
    StopMode mode;
    std::optional<std::string> answered_at_once;  // the code of an immediate refusal
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string final_status;
  };
  // A repeated pause and a cancel after a pause both wait for the settlement and succeed, the
  // cancel deciding the final status. A pause after a cancel is the only step refused immediately.
  const std::vector<Case> cases = {
      {"pause, pause", {{StopMode::pause, {}}, {StopMode::pause, {}}}, "paused"},
      {"cancel, pause", {{StopMode::cancel, {}}, {StopMode::pause, codes::DOWNLOAD_CANCELED}}, "canceled"},
      {"pause, cancel", {{StopMode::pause, {}}, {StopMode::cancel, {}}}, "canceled"},
  };
  start(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    gate.reset();
    // Each case takes another game, because the job of an earlier case may still be in the library
    // as paused.
    const auto job = enqueue(static_cast<int>(i) + 1);
    gate.wait_held(1);
    std::vector<std::future<Result<void>>> waiting;
    std::size_t pauses = 0, cancels = 0;
    for (const auto& step : c.steps) {
      if (step.answered_at_once) {
        // Asked on the test's own thread: the gate is still closed, so only an immediate refusal
        // can return here.
        const auto refused = manager->request(Stop{job, step.mode});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  (LauncherError{codes::DOWNLOAD_CANCELED, "O cancelamento deste download já está em andamento."}));
        continue;
      }
      waiting.push_back(later(Stop{job, step.mode}));
      // Waiting until the held attempt has seen the stop fixes the order in which the steps reach
      // the manager. In "pause, pause" the counter asks for one sighting and then two, so the
      // second pause must be signalled too.
      if (step.mode == StopMode::pause) gate.wait_stops(1, ++pauses);
      if (step.mode == StopMode::cancel) gate.wait_stops(2, ++cancels);
    }
    gate.open();
    for (auto& answer : waiting) {
      const auto result = answer.get();
      EXPECT_TRUE(result) << result.error().display();
      EXPECT_EQ(status_of(job), c.final_status + "|NULL");  // stored before the answer
    }
  }
}

TEST_F(ManagerTest, RemoveAndClearTakeOnlyFinishedJobsWithoutATask) {
  const auto finished = library.enqueue(served_manifest(game(2), {install_fixture::rom()})).id;
  // Forced in the store before the loop starts, so this job is finished without ever having had a
  // task.
  library.force_status(finished, "canceled");
  const auto failed = library.enqueue(served_manifest(game(3), {install_fixture::rom()})).id;
  library.force_status(failed, "error");
  start(1);
  const auto running = enqueue(1);
  gate.wait_held(1);
  // Stays queued because the only place is taken, which gives the Clear of queued jobs below
  // something to leave alone.
  enqueue(4);

  // One active job refuses the whole request: the finished job is still there to be removed two
  // steps later.
  const auto refused = manager->request(Remove{{running, finished}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (LauncherError{codes::DOWNLOAD_STILL_ACTIVE,
                                            "Só downloads concluídos ou cancelados "
                                            "saem da lista. Cancele este antes."}));
  // Both statuses have a job at this point, yet nothing is removed: neither counts as concluded or
  // canceled.
  EXPECT_EQ(manager->request(Clear{{DownloadStatus::queued, DownloadStatus::error}}), 0u);
  // The same id given twice is removed and counted once.
  EXPECT_EQ(manager->request(Remove{{finished, finished}}), 1u);
  EXPECT_EQ(manager->request(Clear{{DownloadStatus::canceled}}), 0u);
}

TEST_F(ManagerTest, PrioritizePreemptsTheLowestRunningJob) {
  // The first round uses games 1 to 3 and lets the preempted job return to the queue. The second
  // uses games 4 to 6 and pauses that job while it is being preempted.
  for (const int games : {0, 3}) {
    const bool pause_preempted = games > 0;
    SCOPED_TRACE(pause_preempted);
    gate.open();
    manager.reset();
    // Reset only after the old manager is gone, so none of its attempts can be counted in the new
    // round.
    gate.reset();
    start(2);
    const auto first = enqueue(games + 1);
    const auto second = enqueue(games + 2);
    gate.wait_held(2);
    const auto urgent = enqueue(games + 3);
    ASSERT_TRUE(manager->request(Prioritize{urgent}));
    // Both places are taken, so the urgent job needs one of them, and the preempted job sees the
    // same stop value as for a pause. It is the second job, being the later of the two in the
    // queue.
    gate.wait_stops(1, 1);
    std::optional<std::future<Result<void>>> pause;
    if (pause_preempted) {
      pause = later(Stop{second, StopMode::pause});
      // The user's pause is signalled on top of the preemption, giving two sightings of 1. It
      // decides the outcome: the job ends paused instead of going back to the queue.
      gate.wait_stops(1, 2);
    }
    gate.open();
    log->wait_for_state(urgent, DownloadStatus::ready);
    log->wait_for_state(first, DownloadStatus::ready);
    if (pause_preempted) {
      EXPECT_TRUE(pause->get());
      EXPECT_EQ(status(second), "paused");
    } else {
      log->wait_for_state(second, DownloadStatus::ready);
      const auto states = log->states_of(second);
      // Only the first three states matter: started, put back in the queue, started again. What
      // follows is an ordinary finish.
      EXPECT_EQ(std::vector(states.begin(), states.begin() + 3),
                (std::vector{DownloadStatus::downloading, DownloadStatus::queued, DownloadStatus::downloading}));
    }
  }
}

TEST_F(ManagerTest, ShutdownPausesRunningJobsAndEndsTheLoop) {
  start(2);
  const auto cancelled = enqueue(1);
  const auto paused = enqueue(2);
  gate.wait_held(2);
  auto cancel = later(Stop{cancelled, StopMode::cancel});
  // The cancel has to be seen before the shutdown is sent, so that the shutdown meets a job
  // already being canceled. That job must still end canceled, while the other one is paused.
  gate.wait_stops(2, 1);
  // The shutdown waits for the held jobs to be settled, so it cannot be sent from the thread that
  // opens the gate.
  auto shutdown = later(Shutdown{});
  gate.wait_stops(1, 1);
  gate.open();
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(cancel.get());
  EXPECT_EQ(status(cancelled), "canceled");
  EXPECT_EQ(status(paused), "paused");
  auto worker = manager->take_worker();
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker->join());

  // After the loop has ended, neither a request nor another start brings it back; both get the
  // same error.
  EXPECT_EQ(manager->request(Resume{paused}).error(), manager_stopped_error());
  EXPECT_EQ(ensure_download_worker(*manager).error(), manager_stopped_error());
}

TEST_F(ManagerTest, LoweringTheConcurrencyStopsNothing) {
  start(3);
  std::vector<std::string> jobs = {enqueue(1), enqueue(2), enqueue(3)};
  gate.wait_held(3);
  ASSERT_TRUE(manager->request(SetConcurrency{1}));
  // Three jobs run against a limit of one, so the count must fall from three to zero before this
  // one may start. One or two finishes are not enough.
  const auto next = enqueue(4);
  gate.open();
  log->wait_for_state(next, DownloadStatus::ready);
  const auto& seen = log->seen();
  const auto start_of_next = std::ranges::find_if(seen, [&](const auto& e) {
    const auto* c = std::get_if<DownloadStateChanged>(&e);
    return c && c->job.id == next && c->job.status == DownloadStatus::downloading;
  });
  for (const auto& job : jobs) {
    // The search stops at the start of the fourth job, so a finish that comes later does not
    // count.
    EXPECT_TRUE(std::any_of(seen.begin(), start_of_next, [&](const auto& e) {
      const auto* c = std::get_if<DownloadStateChanged>(&e);
      return c && c->job.id == job && c->job.status == DownloadStatus::ready;
    })) << job;
  }
}

TEST_F(ManagerTest, AJobThreadThatThrowsIsSettledAsAFailedWorker) {
  // The parameter pack accepts whatever the runner passes. The return type is spelled out because
  // the body only throws, and a deduced void would not fit the transfer's signature.
  start(1, [](auto&&...) -> std::expected<download_http::VerifiedArtifact, download_http::TransferFailure> {
    throw std::runtime_error("boom");
  });
  const auto job = enqueue(1);
  log->wait_for_state(job, DownloadStatus::error);
  EXPECT_EQ(status_of(job), R"(error|{"code":"DOWNLOAD_WORKER_FAILED","message":"A transferência foi interrompida )"
                            R"(por uma falha interna. Você pode tentar novamente."})");
  EXPECT_TRUE(manager->request(Resume{job}));  // the loop goes on
}

TEST_F(ManagerTest, AJobWhoseThreadCannotStartIsSettledAsAFailedWorker) {
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  start(1);
  arm(1);  // the loop starts no other thread before the job's
  const auto job = enqueue(1);
  log->wait_for_state(job, DownloadStatus::error);
  EXPECT_EQ(status_of(job), R"(error|{"code":"DOWNLOAD_WORKER_FAILED","message":"A transferência foi interrompida )"
                            R"(por uma falha interna. Você pode tentar novamente."})");
  // The loop goes on with the next job.
  gate.open();
  // The failed job never reached the gate, and its place must be free again, since the limit is
  // one.
  const auto next = enqueue(2);
  log->wait_for_state(next, DownloadStatus::ready);
}

TEST_F(ManagerTest, ALoopWhoseThreadCannotStartIsSignalledAsEnded) {
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  // Built by hand instead of with start, which asserts that the loop starts.
  auto made = DownloadManager::create(store(), data(), quick_policy);
  ASSERT_TRUE(made);
  manager = std::move(*made);
  arm(2);  // the first thread is the pool's, for the recovery sweep; the second the loop's
  const auto started = ensure_download_worker(*manager);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, codes::DOWNLOAD_WORKER_FAILED);
  // Asking again does not start the loop after the first failure.
  EXPECT_FALSE(ensure_download_worker(*manager));
  // A request finds the loop ended instead of waiting for it.
  auto answer = later(Resume{"00000000-0000-4000-8000-000000000001"});
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().error().code, codes::DOWNLOAD_MANAGER_STOPPED);
}

TEST_F(ManagerTest, ASuccessWithoutACommittedInstallationEndsTheManager) {
  // The trigger turns "ready" back into "installing" within the same update, so the job reports
  // success while its row says otherwise. Its own update does not set it off again, as the new
  // status is not "ready".
  library.sql(
      "CREATE TRIGGER undo_ready AFTER UPDATE OF status ON download_jobs WHEN NEW.status='ready' "
      "BEGIN UPDATE download_jobs SET status='installing' WHERE id=NEW.id; END");
  start(1);
  gate.open();
  const auto job = enqueue(1);
  const auto ended = log->wait_for([](const auto& e) { return std::holds_alternative<DownloadManagerError>(e); });
  const LauncherError expected{codes::INSTALLATION_NOT_COMMITTED, "A instalação terminou sem registrar seus arquivos."};
  EXPECT_EQ(std::get<DownloadManagerError>(ended).error, expected);
  // The same error comes out twice: as an event for subscribers and as the result of the joined
  // worker.
  EXPECT_EQ(manager->take_worker()->join().error(), expected);
  EXPECT_EQ(manager->request(Resume{job}).error(), manager_stopped_error());
}

// The settlement, called as the loop calls it when a job's thread has ended.
class SettlementTest : public download_job_fixture::JobTest {
 protected:
  std::string job_in(const std::string& status) {
    // Enqueues the same game each time, which is why the tables below force a job to "canceled"
    // before their next case.
    const auto job = library.enqueue(served_manifest(install_fixture::game_a, {install_fixture::rom()})).id;
    library.force_status(job, status);
    return job;
  }
};

TEST_F(SettlementTest, EveryRowOfTheTable) {
  const LauncherError pending{codes::INSTALL_COMMIT_PENDING, "Pendente."};
  const LauncherError paused = download_http::interrupted_error(1);
  const LauncherError other{codes::DOWNLOAD_CONNECTION, "Caiu."};
  const Result<void> success;
  const auto error_json = [](const LauncherError& e) { return "error|" + json::write(e).value(); };
  struct Case {
    std::string name;
    std::string status;
    // The stop the job was under when its thread ended: 0 for none, 1 for a pause, 2 for a cancel.
    std::uint8_t stop;
    Result<void> result;
    std::string stored;
    std::optional<LauncherError> notice;
  };
  // A row already "ready" stays ready whatever the stop or result. A pending commit is stored even
  // under a cancel; otherwise a cancel wins over success and error alike. A pause accepts success
  // or its own interruption, but another error is stored in its place. The notice carries an
  // outcome that went against a stop, or an error that a ready row does not show; a plain error
  // without a stop gives none.
  const std::vector<Case> cases = {
      {"commit pending under a cancel", "installing", 2, std::unexpected(pending), error_json(pending), pending},
      {"success under a pause", "downloading", 1, success, "paused|NULL", {}},
      {"paused under a pause", "downloading", 1, std::unexpected(paused), "paused|NULL", {}},
      {"another error under a pause", "downloading", 1, std::unexpected(other), error_json(other), other},
      {"error under a cancel", "downloading", 2, std::unexpected(other), "canceled|NULL", {}},
      {"success under a cancel", "verifying", 2, success, "canceled|NULL", {}},
      {"error without a stop", "downloading", 0, std::unexpected(other), error_json(other), {}},
      {"ready with an error", "ready", 0, std::unexpected(other), "ready|NULL", other},
      {"ready under a cancel", "ready", 2, success, "ready|NULL",
       LauncherError{codes::ALREADY_INSTALLED, "A instalação já foi concluída. Use a ação de desinstalar."}},
      {"ready without a stop", "ready", 0, success, "ready|NULL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto job = job_in(c.status);
    // Gives the job a folder, so that the check below can tell a canceled job, whose folder is
    // removed, from the others, which keep theirs.
    install_fixture::write_file(data() / "downloads" / job / "rom.part", "partial");
    const auto notice = settle_job_outcome(store(), data(), job, c.stop, c.result);
    ASSERT_TRUE(notice) << notice.error().display();
    EXPECT_EQ(*notice, c.notice);
    EXPECT_EQ(status_of(job), c.stored);
    EXPECT_EQ(std::filesystem::exists(data() / "downloads" / job), c.stored != "canceled|NULL");
    library.force_status(job, "canceled");
  }
}

TEST_F(SettlementTest, FailuresOfTheSettlement) {
  const auto job = job_in("downloading");
  // Success without a stop while the row still says "downloading" means that no installation was
  // committed, so the settlement itself fails.
  const auto not_committed = settle_job_outcome(store(), data(), job, 0, {});
  EXPECT_EQ(not_committed.error(),
            (LauncherError{codes::INSTALLATION_NOT_COMMITTED, "A instalação terminou sem registrar seus arquivos."}));
  // A cancel whose partial file turned into a link stores the removal's error instead.
  std::filesystem::create_directories(data() / "downloads" / job);
  std::filesystem::create_symlink("/etc/hostname", data() / "downloads" / job / "rom.part");
  const auto notice = settle_job_outcome(store(), data(), job, 2, {});
  // Two layers: the settlement succeeded, and the notice inside it holds the error of the removal.
  ASSERT_TRUE(notice);
  ASSERT_TRUE(*notice);
  EXPECT_EQ((*notice)->code, codes::UNSAFE_MANAGED_PATH);
  EXPECT_TRUE(status_of(job).starts_with("error|{\"code\":\"UNSAFE_MANAGED_PATH\""));
  EXPECT_EQ(settle_job_outcome(store(), data(), "00000000-0000-4000-8000-0000000000ff", 0, {}).error().code,
            codes::DOWNLOAD_NOT_FOUND);
}

TEST_F(SettlementTest, StopOfAJobWithoutATask) {
  struct Case {
    std::string name;
    std::string status;
    StopMode mode;
    bool link;
    // The code the stop returns, empty for success.
    std::string code;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"cancel of a queued job", "queued", StopMode::cancel, false, "", "canceled|NULL"},
      {"cancel of a paused job whose partial file is a link", "paused", StopMode::cancel, true,
       codes::UNSAFE_MANAGED_PATH, "paused|NULL"},
      {"cancel of a ready job", "ready", StopMode::cancel, false, codes::INVALID_DOWNLOAD_TRANSITION, "ready|NULL"},
      {"pause of a paused job", "paused", StopMode::pause, false, "", "paused|NULL"},
      {"pause of a queued job", "queued", StopMode::pause, false, "", "paused|NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto job = job_in(c.status);
    const auto part = data() / "downloads" / job / "rom.part";
    std::filesystem::create_directories(part.parent_path());
    if (c.link) {
      std::filesystem::create_symlink("/etc/hostname", part);
    } else {
      install_fixture::write_file(part, "partial");
    }
    const auto stopped = cancel_job(store(), data(), job, c.mode);
    EXPECT_EQ(install_fixture::code_of(stopped), c.code);
    EXPECT_EQ(status_of(job), c.stored);
    EXPECT_EQ(std::filesystem::exists(part.parent_path()), c.stored != "canceled|NULL");
    library.force_status(job, "canceled");
  }
}

TEST_F(SettlementTest, RefreshRequeuesOrReplacesTheJob) {
  const std::vector<Artifact> three = {{"a", "a.bin", "1"}, {"b", "b.bin", "2"}, {"c", "c.bin", "3"}};
  // The two manifests differ only in their last letter, 'a' here and 'b' below, with the same game
  // and artifacts.
  const auto original = served_manifest(install_fixture::game_a, three, false, 'a');
  const auto job = library.enqueue(original).id;
  library.force_status(job, "paused");
  EventLog log(events.subscribe());

  // An unchanged manifest keeps the job and its id and only puts it back in the queue.
  const auto same = refresh_job_source(store(), data(), job, events, original);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->id, job);
  log.drain();
  EXPECT_EQ(log.states_of(job), std::vector{DownloadStatus::queued});

  // The first refresh left the job queued, so it is paused again to give both refreshes the same
  // starting point.
  library.force_status(job, "paused");
  const auto changed = served_manifest(install_fixture::game_a, three, false, 'b');
  const auto replaced = refresh_job_source(store(), data(), job, events, changed);
  ASSERT_TRUE(replaced) << replaced.error().display();
  // A changed manifest cancels the old job and creates another under a new id; the restart events
  // carry the new id, one for each artifact in manifest order.
  EXPECT_NE(replaced->id, job);
  EXPECT_TRUE(status_of(job).starts_with("canceled|"));
  log.drain();
  std::vector<std::string> restarted;
  for (const auto& e : log.seen()) {
    if (const auto* r = std::get_if<DownloadRestarted>(&e)) {
      EXPECT_EQ(r->job_id, replaced->id);
      EXPECT_EQ(r->reason, "O manifesto mudou. O download foi reiniciado com a nova versão.");
      restarted.push_back(r->artifact_id);
    }
  }
  EXPECT_EQ(restarted, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log.states_of(replaced->id), std::vector{DownloadStatus::queued});
}

}  // namespace
}  // namespace launcher::download

namespace launcher::download {
namespace {

// Another connection that holds the library's write lock, as a long catalog apply does.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) {
    // EXPECT is used because ASSERT returns from its function, which a constructor does not allow.
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);  // the manager may be writing at this moment
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write,
    // and this connection makes none.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(ManagerTest, ALibraryLockedPastItsBusyTimeoutDelaysJobsWithoutFailingThem) {
  // The real transfer runs without the gate; here the artifact server holds the jobs back by
  // stalling.
  start(2, download_http::transfer_artifact);
  auto stalled = [&](int n) {
    return manager->request(
        Enqueue{served_manifest(game(n), {install_fixture::rom(std::string(1 << 20, 'a' + n))}, true)});
  };
  const auto paused = stalled(1);
  const auto transferring = stalled(2);
  ASSERT_TRUE(paused && transferring);
  // Both transfers must be under way before the lock is taken, so that they occupy both places and
  // the third job stays queued.
  ASSERT_TRUE(artifacts_.server().wait_for_stalled(2));
  const auto queued = enqueue(3);
  // Declared outside the block: a future made inside would wait for the pause in its destructor,
  // with the lock still held if it were destroyed before the lock.
  std::future<Result<void>> pause;
  {
    WriteLock lock(store().path);
    const auto held_until = std::chrono::steady_clock::now() + 8s;
    // The pause's settlement and the next scheduling meet the lock; so do the other job's progress records.
    pause = later(Stop{paused->id, StopMode::pause});
    artifacts_.unstall();
    // The eight seconds count from the taking of the lock, and the block's end then releases it.
    std::this_thread::sleep_until(held_until);
  }
  ASSERT_TRUE(pause.get());
  EXPECT_EQ(status(paused->id), "paused");
  ASSERT_TRUE(manager->request(Resume{paused->id}));
  for (const auto& job : {paused->id, transferring->id, queued}) log->wait_for_state(job, DownloadStatus::ready);
  // The delayed writes must not have ended the manager, even though all three jobs finished.
  EXPECT_TRUE(
      std::ranges::none_of(log->seen(), [](const auto& e) { return std::holds_alternative<DownloadManagerError>(e); }));
}

}  // namespace
}  // namespace launcher::download
