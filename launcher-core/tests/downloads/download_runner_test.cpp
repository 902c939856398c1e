#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "downloads/download.hpp"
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
  std::string downloading(const InstallManifest& m) {
    const auto job = library.enqueue(m).id;
    library.force_status(job, "downloading");
    return job;
  }

  JobOutcome run(const std::string& job, RetryPolicy policy, JobControl control = JobControl::unstoppable(),
                 const RunnerSettings& settings = {}) {
    return run_download_job(store(), data(), job, policy, std::move(control), events, pool, settings);
  }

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
  EXPECT_EQ(log.states_of(job), (std::vector{DownloadStatus::verifying, DownloadStatus::installing}));
  EXPECT_EQ(artifacts_.server().requests().size(), 2u);  // one attempt each, nothing asked of any mirror host
}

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
  while (idle_reports < 4) {
    const auto event = log.wait_for([](const auto& e) { return std::holds_alternative<DownloadProgress>(e); });
    if (std::get<DownloadProgress>(event).job.bytes_per_second == 0) ++idle_reports;
  }
}

TEST_F(RunnerTest, StopDuringARetryWaitEndsTheJobAtOnce) {
  for (const auto mode : {StopMode::pause, StopMode::cancel}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto m = served_manifest(game_a, {{"rom", "game.sfc", "cartridge"}});
    artifacts_.serve("/" + game_a + "/rom", {"cartridge", 99});
    const auto job = downloading(m);
    EventLog log(events.subscribe());
    auto [sender, control] = JobControl::create();
    auto outcome = std::async(std::launch::async,
                              [&, c = std::move(control)]() mutable { return run(job, slow_policy, std::move(c)); });
    log.wait_for([](const auto& e) { return std::holds_alternative<DownloadProgress>(e); });
    sender.stop(mode);
    const auto result = outcome.get().result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, mode == StopMode::pause ? codes::DOWNLOAD_PAUSED : codes::DOWNLOAD_CANCELED);
    library.force_status(job, "canceled");
  }
}

TEST_F(RunnerTest, AnInstallationThatNeverRunsIsAWorkerFailure) {
  const auto job = downloading(served_manifest(game_a, {install_fixture::rom()}));
  // The pool's one thread stays busy; the pool is then torn down, which drops the installation task.
  auto doomed = std::make_unique<runtime::BlockingPool>(1);
  std::promise<void> release;
  auto busy = doomed->spawn_blocking([gate = release.get_future().share()]() -> Result<void> {
    gate.wait();
    return {};
  });
  EventLog log(events.subscribe());
  auto outcome = std::async(std::launch::async, [&] {
    return run_download_job(store(), data(), job, quick_policy, JobControl::unstoppable(), events, *doomed);
  });
  log.wait_for_state(job, DownloadStatus::verifying);
  auto teardown = std::async(std::launch::async, [&] { doomed.reset(); });
  const auto result = outcome.get().result;
  release.set_value();
  teardown.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (LauncherError{codes::INSTALL_WORKER_FAILED,
                                           "A instalação foi interrompida por uma falha interna. Reabra "
                                           "o aplicativo para recuperar a operação."}));
}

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

// Every attempt the runner makes, by the address it asked for; the real transfer then fetches from the
// local server, which keeps failing, so the attempts run out.
class MirrorRunnerTest : public RunnerTest {
 protected:
  MirrorRunnerTest() : ca_(make_ca()), metadata_([this](const test_server::Request& r) { return metadata(r); }, ca_) {}

  test_server::TestCa make_ca() {
    auto ca = test_server::make_test_ca(library.root());
    std::ofstream(library.root() / "archive.ext") << "subjectAltName=DNS:archive.test\nbasicConstraints=CA:FALSE\n";
    const auto dir = library.root().string();
    EXPECT_EQ(std::system(("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                           "/ca.key -CAcreateserial -days 2 -out " + dir + "/server.pem -extfile " + dir +
                           "/archive.ext 2>/dev/null")
                              .c_str()),
              0);
    return ca;
  }

  std::string host() const { return "archive.test:" + std::to_string(metadata_.port()); }

  RunnerSettings settings() {
    RunnerSettings s;
    s.archive_host = download_http::ArchiveHostSettings{host(),
                                                        "https://" + host(),
                                                        ".archive.test:" + std::to_string(metadata_.port()),
                                                        ca_.ca_certificate,
                                                        {host() + ":127.0.0.1"}};
    s.transfer = [this](const LibraryStore& st, const std::filesystem::path& d, std::string_view job,
                        std::string_view artifact, const std::optional<std::string>& source, const SpaceProbe& probe,
                        const JobControl& control, const EventSender& ev) {
      attempts_.push_back(source.value_or("own"));
      return download_http::transfer_artifact(st, d, job, artifact, local_, probe, control, ev);
    };
    return s;
  }

  test_server::Response metadata(const test_server::Request& request) {
    if (request.target.ends_with("/dir")) return test_server::Response::json(R"({"result":"/srv"})");
    return test_server::Response::json(servers_);
  }

  std::string mirror(int n) const {
    return "https://m" + std::to_string(n) + ".archive.test:" + std::to_string(metadata_.port()) + "/srv/game.sfc";
  }

  test_server::TestCa ca_;
  test_server::Server metadata_;
  std::string servers_;
  std::optional<std::string> local_;
  std::vector<std::string> attempts_;
};

TEST_F(MirrorRunnerTest, AttemptsAfterTheFirstGoToTheMirrorsInTurn) {
  const std::string port = std::to_string(metadata_.port());
  struct Case {
    std::string name;
    std::string servers;
    std::vector<std::string> attempts;
  };
  const std::vector<Case> cases = {
      {"three mirrors, wrapping to the first",
       R"({"result":["m1.archive.test:)" + port + R"(","m2.archive.test:)" + port + R"(","m3.archive.test:)" + port +
           R"("]})",
       {"own", mirror(1), mirror(2), mirror(3), mirror(1)}},
      {"no usable mirror", R"({"result":["m1.other.test", 7]})", {"own", "own", "own", "own", "own"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers_ = c.servers;
    attempts_.clear();
    auto m = served_manifest(game_a, {install_fixture::rom()});
    local_ = m.artifacts[0].url;
    artifacts_.serve("/" + game_a + "/rom", {"x", 99});
    m.artifacts[0].url = "https://" + host() + "/download/item/game.sfc";
    const auto job = downloading(m);
    const auto outcome = run(job, quick_policy, JobControl::unstoppable(), settings());
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(attempts_, c.attempts);
    library.force_status(job, "canceled");
  }
  EXPECT_EQ(metadata_.requests().size(), 4u);  // two per job, after its first failure only
}

TEST_F(MirrorRunnerTest, AFirstAttemptThatSucceedsAsksNoMirrors) {
  auto m = served_manifest(game_a, {install_fixture::rom()});
  local_ = m.artifacts[0].url;
  m.artifacts[0].url = "https://" + host() + "/download/item/game.sfc";
  const auto job = downloading(m);
  const auto outcome = run(job, quick_policy, JobControl::unstoppable(), settings());
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(attempts_, std::vector<std::string>{"own"});
  EXPECT_TRUE(metadata_.requests().empty());
}

}  // namespace
}  // namespace launcher::download
