/*
 * Runs single download jobs directly, without a manager, from the downloading status to their
 * outcome. A job is enqueued, forced to downloading and handed to the runner, which transfers its
 * artifacts, retries failures, and installs the game on a blocking pool. Tests compare the
 * returned outcome with the stored status, the published events and the requests that reached
 * local servers. The second half adds an archive host with mirrors, to show which address each
 * attempt goes to. Tests that need events subscribe before the run starts.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "downloads/download.hpp"
#include "downloads/download_internal.hpp"
#include "support/download_job_fixture.hpp"

namespace launcher::download {
namespace {

using download_job_fixture::EventLog;
using download_job_fixture::quick_policy;
using download_job_fixture::slow_policy;
using install_fixture::Artifact;
using install_fixture::game_a;

class RunnerTest : public download_job_fixture::JobTest {
 protected:
  // The status is forced because no manager is present to start the job.
  std::string downloading(const InstallManifest& m) {
    const auto job = library.enqueue(m).id;
    library.force_status(job, "downloading");
    return job;
  }

  // By default nothing can stop the job and no archive host is configured. The control is moved
  // into the runner, so each run takes its own.
  JobOutcome run(const std::string& job, RetryPolicy policy, JobControl control = JobControl::unstoppable(),
                 const RunnerSettings& settings = {}) {
    return run_download_job(store(), data(), job, policy, std::move(control), events, pool, settings);
  }

  // Runs the installation step; the test of a lost installation brings its own pool instead.
  runtime::BlockingPool pool{2};
};

TEST_F(RunnerTest, ArtifactsArriveThenTheGameIsInstalled) {
  const std::vector<Artifact> artifacts = {{"rom", "game.sfc", "cartridge"}, {"extra", "notes.txt", "manual"}};
  const auto job = downloading(served_manifest(game_a, artifacts));
  EventLog log(events.subscribe());
  const auto outcome = run(job, quick_policy);
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(outcome.job_id, job);
  EXPECT_EQ(status_of(job), "ready|NULL");
  log.drain();
  // Only these two changes are published during the run, although the stored status already reads
  // ready by the time it returns.
  EXPECT_EQ(log.states_of(job), (std::vector{DownloadStatus::verifying, DownloadStatus::installing}));
  EXPECT_EQ(artifacts_.server().requests().size(), 2u);  // one attempt each, nothing asked of any mirror host
}

// Five requests are one first attempt and four retries, so there are four waits between them.
TEST_F(RunnerTest, FailuresAreRetriedUntilTheAttemptsRunOut) {
  auto m = served_manifest(game_a, {{"rom", "game.sfc", "cartridge"}});
  artifacts_.serve("/" + game_a + "/rom", {"cartridge", 99});
  const auto job = downloading(m);
  EventLog log(events.subscribe());
  const auto outcome = run(job, quick_policy);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().code, codes::DOWNLOAD_HTTP_ERROR);
  EXPECT_TRUE(outcome.result.error().message.ends_with("Foram feitas 5 tentativas automáticas sem sucesso."));
  EXPECT_EQ(artifacts_.server().requests().size(), 5u);
  EXPECT_EQ(status_of(job), "downloading|NULL");  // the settlement writes the final status
  // A progress event with no speed before each of the four waits.
  std::size_t idle_reports = 0;
  // Progress events with a non-zero speed are skipped. The loop ends at the fourth idle report,
  // and a missing report would keep it waiting.
  while (idle_reports < 4) {
    const auto event = log.wait_for([](const auto& e) { return std::holds_alternative<DownloadProgress>(e); });
    if (std::get<DownloadProgress>(event).job.bytes_per_second == 0) ++idle_reports;
  }
}

// The slow policy keeps the job in its retry wait long enough to be stopped there. The same stop
// yields a different error code for pause and for cancel.
TEST_F(RunnerTest, StopDuringARetryWaitEndsTheJobAtOnce) {
  for (const auto mode : {StopMode::pause, StopMode::cancel}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto m = served_manifest(game_a, {{"rom", "game.sfc", "cartridge"}});
    artifacts_.serve("/" + game_a + "/rom", {"cartridge", 99});
    const auto job = downloading(m);
    EventLog log(events.subscribe());
    auto [sender, control] = JobControl::create();
    // The run blocks until it ends, so it gets a thread of its own. The lambda is mutable because
    // it moves the control on into the runner.
    auto outcome = std::async(std::launch::async,
                              [&, c = std::move(control)]() mutable { return run(job, slow_policy, std::move(c)); });
    // A progress event precedes each retry wait, so the first one tells that the failed attempt is
    // over and the stop reaches the job in that wait.
    log.wait_for([](const auto& e) { return std::holds_alternative<DownloadProgress>(e); });
    sender.stop(mode);
    const auto result = outcome.get().result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, mode == StopMode::pause ? codes::DOWNLOAD_PAUSED : codes::DOWNLOAD_CANCELED);
    // Both rounds use the same game, so the job is canceled to let the next round enqueue another.
    library.force_status(job, "canceled");
  }
}

TEST_F(RunnerTest, AnInstallationThatNeverRunsIsAWorkerFailure) {
  const auto job = downloading(served_manifest(game_a, {install_fixture::rom()}));
  // The pool's one thread stays busy; the pool is then torn down, which drops the installation task.
  auto doomed = std::make_unique<runtime::BlockingPool>(1);
  // Holds the pool's only thread until the test lets go, so an installation task can only queue up
  // behind it.
  std::promise<void> release;
  auto busy = doomed->spawn_blocking([gate = release.get_future().share()]() -> Result<void> {
    gate.wait();
    return {};
  });
  EventLog log(events.subscribe());
  auto outcome = std::async(std::launch::async, [&] {
    return run_download_job(store(), data(), job, quick_policy, JobControl::unstoppable(), events, *doomed);
  });
  // By the verifying event the transfer is over and the installation comes next.
  log.wait_for_state(job, DownloadStatus::verifying);
  // Tearing the pool down happens on another thread because the busy task is still waiting for the
  // promise.
  auto teardown = std::async(std::launch::async, [&] { doomed.reset(); });
  // The outcome is awaited before the promise is set. That order matters: with the thread released
  // first, it could pick up the queued installation and run it.
  const auto result = outcome.get().result;
  release.set_value();
  teardown.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (LauncherError{codes::INSTALL_WORKER_FAILED,
                                           "A instalação foi interrompida por uma falha interna. Reabra "
                                           "o aplicativo para recuperar a operação."}));
}

// An installation that runs and fails keeps its own error code, in contrast to the previous test,
// where the task never ran and INSTALL_WORKER_FAILED took its place.
TEST_F(RunnerTest, InstallationErrorsAreReturnedUnchanged) {
  // The entry point is not among the files the artifact installs.
  auto m = served_manifest(game_a, {install_fixture::rom()});
  m.entrypoint = "game.smc";
  m.artifacts[0].format = ArchiveFormat::zip;
  const auto job = downloading(m);
  const auto outcome = run(job, quick_policy);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().code, codes::INVALID_ARCHIVE);
}

// The archive host and its mirrors on one TLS server that the test CA vouches for, every name pinned to
// 127.0.0.1: the runner's real transfers and metadata requests check certificates as against the real
// hosts. Each attempt is known by the address it reached.
class MirrorRunnerTest : public RunnerTest {
 protected:
  MirrorRunnerTest()
      : ca_(download_job_fixture::archive_ca(library.root())),
        archive_([this](const test_server::Request& r) { return answer(r); }, ca_) {}

  std::string port() const { return std::to_string(archive_.port()); }
  std::string host() const { return "archive.test:" + port(); }
  std::string own() const { return "https://" + host() + "/download/item/game.sfc"; }
  std::string mirror(int n) const {
    return "https://m" + std::to_string(n) + ".archive.test:" + port() + "/srv/game.sfc";
  }

  // The metadata lookups and the transfers share one set of test client settings. Each pin names
  // host and port together, and all four names lead to the same server, so only the Host header
  // tells them apart.
  RunnerSettings settings() const {
    const download_http::TestClientSettings test_client{
        ca_.ca_certificate,
        {host() + ":127.0.0.1", "m1.archive.test:" + port() + ":127.0.0.1", "m2.archive.test:" + port() + ":127.0.0.1",
         "m3.archive.test:" + port() + ":127.0.0.1"}};
    RunnerSettings s;
    s.archive_host =
        download_http::ArchiveHostSettings{host(), "https://" + host(), ".archive.test:" + port(), test_client};
    s.test_client = test_client;
    return s;
  }

  // The artifact's bytes from its own address while `serve_own_`, a 503 from every other artifact address.
  test_server::Response answer(const test_server::Request& request) {
    // The folder request must be tested first, because it also starts with "/metadata/" and would
    // otherwise receive the server list.
    if (request.target.ends_with("/dir")) return test_server::Response::json(R"({"result":"/srv"})");
    if (request.target.starts_with("/metadata/")) return test_server::Response::json(servers_);
    // Mirrors are asked for "/srv/game.sfc", so they never match this path and always end in the
    // 503 below.
    if (serve_own_ && request.target == "/download/item/game.sfc") {
      return test_server::serve_bytes(request, install_fixture::rom().bytes, {.etag = "\"v1\""});
    }
    return test_server::Response::text(503, "");
  }

  // "https://<host>/<path>" of every artifact request so far; and how many metadata requests there were.
  std::vector<std::string> attempts() const {
    // The Host header includes the port, so the rebuilt addresses can be compared directly with
    // own() and mirror(n).
    std::vector<std::string> reached;
    for (const auto& request : archive_.requests()) {
      if (!request.target.starts_with("/metadata/"))
        reached.push_back("https://" + *request.header("host") + request.target);
    }
    return reached;
  }
  // Every request is either an artifact attempt or a metadata request, so the difference is the
  // number of metadata requests.
  std::size_t metadata_requests() const { return archive_.requests().size() - attempts().size(); }

  std::string job_at_own_address() {
    auto m = served_manifest(game_a, {install_fixture::rom()});
    // The address is replaced before the job is enqueued, because the runner works from the stored
    // manifest.
    m.artifacts[0].url = own();
    return downloading(m);
  }

  test_server::TestCa ca_;
  test_server::Server archive_;
  std::string servers_;
  bool serve_own_ = false;
};

// The first attempt goes to the artifact's own address and the four retries take the mirrors in
// order. With three mirrors the fourth retry wraps around to m1; with none, all five attempts stay
// at the own address.
TEST_F(MirrorRunnerTest, AttemptsAfterTheFirstGoToTheMirrorsInTurn) {
  const std::string p = port();
  struct Case {
    std::string name;
    std::string servers;
    std::vector<std::string> attempts;
  };
  const std::vector<Case> cases = {
      {"three mirrors, wrapping to the first",
       R"({"result":["m1.archive.test:)" + p + R"(","m2.archive.test:)" + p + R"(","m3.archive.test:)" + p + R"("]})",
       {own(), mirror(1), mirror(2), mirror(3), mirror(1)}},
      {"no usable mirror", R"({"result":["m1.other.test", 7]})", {own(), own(), own(), own(), own()}},
  };
  // The server's log grows across both cases. After the first case five attempts are recorded, so
  // the second compares only those from index 5 on.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers_ = c.servers;
    const auto job = job_at_own_address();
    const auto outcome = run(job, quick_policy, JobControl::unstoppable(), settings());
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().code, codes::DOWNLOAD_HTTP_ERROR);
    const auto reached = attempts();
    EXPECT_EQ(std::vector(reached.begin() + static_cast<std::ptrdiff_t>(seen), reached.end()), c.attempts);
    seen = reached.size();
    library.force_status(job, "canceled");
  }
  EXPECT_EQ(metadata_requests(), 4u);  // two per job, after its first failure only
}

// Mirrors are looked up after a failure, so a job that succeeds at once leaves the metadata
// untouched.
TEST_F(MirrorRunnerTest, AFirstAttemptThatSucceedsAsksNoMirrors) {
  serve_own_ = true;
  const auto outcome = run(job_at_own_address(), quick_policy, JobControl::unstoppable(), settings());
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(attempts(), std::vector<std::string>{own()});
  EXPECT_EQ(metadata_requests(), 0u);
}

}  // namespace
}  // namespace launcher::download
