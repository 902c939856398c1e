// The manager's operations as the command bodies call them: the liveness check before any send, and the
// refresh's own status check and manifest fetch.
#include <gtest/gtest.h>

#include <mutex>

#include "downloads/download.hpp"
#include "queue/download_store.hpp"
#include "support/catalog_server.hpp"
#include "support/download_job_fixture.hpp"

namespace launcher::download {
namespace {

using download_job_fixture::EventLog;
using download_job_fixture::quick_policy;
using install_fixture::Artifact;

// Drives a real manager against a local catalog server. The manager is created but its worker is
// not started, so each test decides when jobs may begin to run.
class RequestTest : public download_job_fixture::JobTest {
 protected:
  RequestTest() {
    std::vector<CatalogGame> games;
    // Eight games let a test give each of its jobs a game of its own. The refresh test below uses
    // games 1 to 6, one for each refused status.
    for (int n = 1; n <= 8; ++n) games.push_back(store_fixture::game(n, "Game " + std::to_string(n)));
    EXPECT_TRUE(store::apply_catalog_snapshot(store(), store_fixture::snapshot(games), "2026-01-02T00:00:00Z"));
    manager = DownloadManager::create(store(), data(), quick_policy, {std::nullopt}).value();
  }

  static std::string game(int n) { return store_fixture::game(n, "").id; }

  // The catalog API answers the manifest the test last published for a game, else 404.
  void publish(const InstallManifest& m) {
    // The lock is needed because the server's handler reads the map while a test may still be
    // publishing. Publishing again for the same game replaces its manifest.
    std::lock_guard lock(mutex_);
    published_[m.game_id] = json::write(m).value();
  }
  api::ApiClient client() const { return testing::client_for(catalog_.url("")); }

  // The target has to match in full, so a game that was never published gets a 404.
  test_server::Response answer(const test_server::Request& request) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, text] : published_) {
      if (request.target == "/api/games/" + id + "/manifest") return test_server::Response::json(text);
    }
    return test_server::Response::text(404, "");
  }

  // The mutex and the map are declared before the server because its handler uses both; they must
  // exist before the first request and outlive the last one.
  std::mutex mutex_;
  std::map<std::string, std::string> published_;
  test_server::Server catalog_{[this](const test_server::Request& r) { return answer(r); }};
  std::unique_ptr<DownloadManager> manager;
};

// Not started yet, and after the orderly shutdown: every operation answers at once, nothing is queued.
TEST_F(RequestTest, AStoppedManagerAnswersAtOnce) {
  const auto job = library.enqueue(served_manifest(game(1), {install_fixture::rom()})).id;
  // Paused is a status that refresh accepts, so the refresh below gets past its own status check
  // and reaches the catalog.
  library.force_status(job, "paused");
  publish(served_manifest(game(1), {install_fixture::rom()}));
  // Compares the whole error, code and message, so any other failure does not count as stopped.
  const auto stopped = [](const auto& answer) { return !answer && answer.error() == manager_stopped_error(); };
  const auto every_operation = [&] {
    EXPECT_TRUE(stopped(manager->pause(job)));
    EXPECT_TRUE(stopped(manager->cancel(job)));
    EXPECT_TRUE(stopped(manager->resume(job)));
    EXPECT_TRUE(stopped(manager->set_concurrency(3)));
    EXPECT_TRUE(stopped(manager->move_job(job, 0)));
    EXPECT_TRUE(stopped(manager->prioritize(job)));
    EXPECT_TRUE(stopped(manager->remove({job})));
    EXPECT_TRUE(stopped(manager->clear({DownloadStatus::ready})));
    EXPECT_TRUE(stopped(manager->enqueue(served_manifest(game(2), {install_fixture::rom()}))));
    EXPECT_TRUE(stopped(manager->refresh(client(), job)));
  };
  every_operation();
  // The same operations are tried in both stopped states: before the worker has ever started, and
  // again after it was started and shut down.
  ASSERT_TRUE(ensure_download_worker(*manager));
  ASSERT_TRUE(manager->shut_down_worker());
  every_operation();
  // Pause, cancel, resume and the other calls left the row as it was.
  EXPECT_EQ(status_of(job), "paused|NULL");
  // The refresh of a paused job fetched its manifest before it learned that the manager had stopped.
  EXPECT_EQ(catalog_.requests().size(), 2u);
}

// The statuses listed are those in which refresh is refused; paused and error, which it accepts,
// are covered by the next test. Each manifest is published first, so a fetch would succeed, and
// the empty request log at the end proves that the status was checked before the catalog was
// asked.
TEST_F(RequestTest, RefreshRefusesBeforeAskingTheCatalog) {
  const std::vector<std::string> refused{"queued", "downloading", "verifying", "installing", "ready", "canceled"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    const auto m = served_manifest(game(static_cast<int>(i) + 1), {install_fixture::rom()});
    publish(m);
    const auto job = library.enqueue(m).id;
    library.force_status(job, refused[i]);
    EXPECT_EQ(manager->refresh(client(), job).error(),
              (LauncherError{codes::INVALID_DOWNLOAD_TRANSITION, "Pause o download antes de atualizar sua origem."}));
  }
  // An id with no job behind it has an error code of its own, again without a request.
  EXPECT_EQ(manager->refresh(client(), "00000000-0000-4000-8000-0000000000ff").error().code, codes::DOWNLOAD_NOT_FOUND);
  EXPECT_TRUE(catalog_.requests().empty());
}

// An unchanged manifest queues the same job again; a changed one replaces the job with a new one.
TEST_F(RequestTest, RefreshKeepsOrReplacesTheJob) {
  const auto same = served_manifest(game(1), {install_fixture::rom()});
  const auto kept = library.enqueue(same).id;
  library.force_status(kept, "paused");
  const auto replaced = library.enqueue(served_manifest(game(2), {install_fixture::rom()})).id;
  library.force_status(replaced, "error");
  publish(same);
  publish(served_manifest(game(2), {install_fixture::rom("new bytes")}, false, 'b'));
  // Set in the store before the worker starts, so that it runs with one job at a time from the
  // beginning.
  ASSERT_TRUE(download_store::set_concurrency(store(), 1));
  ASSERT_TRUE(ensure_download_worker(*manager));
  // Subscribes before the refreshes, so that the successor's ready event cannot be missed.
  EventLog log(manager->subscribe());

  const auto again = manager->refresh(client(), kept);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, kept);
  EXPECT_EQ(again->status, DownloadStatus::queued);
  const auto successor = manager->refresh(client(), replaced);
  ASSERT_TRUE(successor) << successor.error().display();
  EXPECT_NE(successor->id, replaced);
  // The first nine characters are the status and the bar; whatever follows the bar is left out of
  // the comparison.
  EXPECT_EQ(status_of(replaced).substr(0, 9), "canceled|");
  // The replacement is a working job: the worker carries it through to ready.
  log.wait_for_state(successor->id, DownloadStatus::ready);
}

}  // namespace
}  // namespace launcher::download
