// The download commands through the headless runner, with the catalog API and the artifacts served by a
// test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_files.hpp"
#include "headless_child.hpp"
#include "queue/download_store.hpp"
#include "support/install_fixture.hpp"
#include "support/store_fixture.hpp"

namespace launcher::desktop {
namespace {

const CatalogGame alpha = store_fixture::game(1, "Alpha"), beta = store_fixture::game(2, "Beta");

class DownloadCommands : public test::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    store_ = store::open_library_store(data_dir() / "library.sqlite").value();
    ASSERT_TRUE(store::apply_catalog_snapshot(store_, store_fixture::snapshot({alpha, beta}), "2026-01-01T00:00:00Z"));
  }

  // A job stored before the runner starts, left in `status`.
  std::string stored_job(const InstallManifest& m, const std::string& status) {
    const auto job = download_store::enqueue_download_in_transaction(store_, m).value();
    store_fixture::sql(store_.path, "UPDATE download_jobs SET status='" + status + "' WHERE id='" + job.id + "'");
    return job.id;
  }

  test::HeadlessChild runner(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--api-base", catalog_.base()});
    test::HeadlessChild child(data_dir(), std::move(options));
    EXPECT_TRUE(child.wait_for(R"({"ready":true})"));
    return child;
  }

  LibraryStore store_;
  test::CatalogAndFiles catalog_;
};

TEST_F(DownloadCommands, NewLibraryListsNothing) {
  auto child = runner();
  EXPECT_TRUE(child.ask("download_list").ends_with(R"("ok":{"jobs":[],"concurrency":2,"sessions":[]}})"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// What the dispatcher refuses in decoding and what the manager refuses, for queue jobs of every kind.
TEST_F(DownloadCommands, RefusalsAndQueueRules) {
  const auto ready = stored_job(catalog_.publish(alpha.id), "ready");
  const auto paused = stored_job(catalog_.publish(beta.id), "paused");
  auto child = runner();
  const std::string unknown = "00000000-0000-4000-8000-0000000000ff";
  struct Case {
    std::string cmd, args, answer;
  };
  const std::vector<Case> cases{
      {"download_concurrency_set", R"({"value":0})",
       R"("err":{"code":"INVALID_CONCURRENCY","message":"Escolha entre 1 e 5 downloads simultâneos."})"},
      {"download_concurrency_set", R"({"value":6})", R"("err":{"code":"INVALID_CONCURRENCY")"},
      {"download_concurrency_set", R"({"value":256})", R"("err":"invalid args `value` for command)"},
      {"download_concurrency_set", R"({"value":-1})", R"("err":"invalid args `value` for command)"},
      {"download_concurrency_set", R"({"value":2.5})", R"("err":"invalid args `value` for command)"},
      {"download_move", R"({"id":")" + paused + R"(","index":-1})", R"("err":"invalid args `index` for command)"},
      {"download_move", R"({"index":0})", R"("err":"invalid args `id` for command)"},
      {"download_clear", R"({"statuses":["done"]})", R"("err":"invalid args `statuses` for command)"},
      {"download_move", R"({"id":")" + unknown + R"(","index":0})", R"("err":{"code":"DOWNLOAD_NOT_FOUND")"},
      {"download_remove", R"({"ids":[]})", R"("ok":0)"},
      {"download_remove", R"({"ids":[")" + ready + R"(",")" + unknown + R"("]})",
       R"("err":{"code":"DOWNLOAD_NOT_FOUND","message":"Este download não foi encontrado na fila."})"},
      {"download_remove", R"({"ids":[")" + ready + R"(",")" + paused + R"("]})",
       R"("err":{"code":"DOWNLOAD_STILL_ACTIVE")"},
      {"download_clear", R"({"statuses":[]})", R"("ok":0)"},
      {"download_clear", R"({"statuses":["paused","queued","error"]})", R"("ok":0)"},
      {"download_pause", R"({"id":")" + unknown + R"("})", R"("err":{"code":"DOWNLOAD_NOT_FOUND")"},
      {"download_cancel", R"({"id":")" + ready + R"("})",
       R"("err":{"code":"INVALID_DOWNLOAD_TRANSITION","message":"O jogo já está instalado. Use a ação de desinstalar."})"},
      {"download_concurrency_set", R"({"value":5})", R"("ok":null)"},
      {"download_move", R"({"id":")" + paused + R"(","index":1000})", R"("ok":null)"},
      {"download_remove", R"({"ids":[")" + ready + R"(",")" + ready + R"("]})", R"("ok":1)"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(child.ask(c.cmd, c.args).contains(c.answer)) << c.cmd << " " << c.args << "\n" << child.joined();
  }
  const auto list = child.ask("download_list");
  EXPECT_TRUE(list.contains(R"("concurrency":5)")) << list;
  EXPECT_FALSE(list.contains(ready)) << list;
  EXPECT_TRUE(list.contains(R"({"id":")" + paused + R"(","gameId":")" + beta.id +
                            R"(","status":"paused","downloadedBytes":0,"totalBytes":)"))
      << list;
  EXPECT_TRUE(list.contains(R"("bytesPerSecond":0,"error":null,"name":"Beta","consoleSlug":"snes","coverUrl":)"))
      << list;
  EXPECT_TRUE(catalog_.manifest_requests().empty());
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// Enqueue without a credential against this computer's catalog API (no authorization header), the job
// installed; the same manifest again answers the same job.
TEST_F(DownloadCommands, EnqueueRunsTheJobToReady) {
  catalog_.publish(alpha.id);
  auto child = runner();
  const auto answer = child.ask("download_enqueue", R"({"id":")" + alpha.id + R"("})");
  ASSERT_TRUE(answer.contains(R"("ok":{"id":")")) << answer;
  const auto job = answer.substr(answer.find(R"("ok":{"id":")") + 12, 36);
  ASSERT_TRUE(child.wait_for(R"("status":"ready")"));
  EXPECT_TRUE(child.ask("download_list")
                  .contains(R"({"id":")" + job + R"(","gameId":")" + alpha.id +
                            R"(","status":"ready","downloadedBytes":8,"totalBytes":8,)" + R"("bytesPerSecond":0)"));
  const auto requests = catalog_.manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_TRUE(child.ask("download_enqueue", R"({"id":")" + beta.id + R"("})")
                  .contains(R"("err":{"code":"MANIFEST_UNAVAILABLE")"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// Without a saved credential a remote catalog API is never asked.
TEST_F(DownloadCommands, EnqueueWithoutCredentialToARemoteCatalog) {
  test::HeadlessChild child(data_dir(), {"--api-base", "https://catalog.invalid"});
  ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
  EXPECT_TRUE(child.ask("download_enqueue", R"({"id":")" + alpha.id + R"("})")
                  .contains(R"("err":{"code":"ACCESS_REQUIRED","message":"Conecte uma credencial válida para acessar )"
                            R"(o catálogo. Sua biblioteca local continua disponível."})"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// The job read comes after the credential: a failing credential store is answered even for an unknown id.
TEST_F(DownloadCommands, RefreshReadsTheCredentialFirst) {
  const std::string unknown = R"({"id":"00000000-0000-4000-8000-0000000000ff"})";
  for (const auto& [store, code] : std::vector<std::pair<std::string, std::string>>{
           {"failing", "CREDENTIAL_STORE_UNAVAILABLE"}, {"memory", "DOWNLOAD_NOT_FOUND"}}) {
    auto child = runner({"--credentials", store});
    EXPECT_TRUE(child.ask("download_refresh", unknown).contains(R"("err":{"code":")" + code + '"')) << store;
    child.close_input();
    EXPECT_EQ(child.finish(), 0);
  }
  EXPECT_TRUE(catalog_.manifest_requests().empty());
}

// Only a paused or failed job takes a new source, and only those reach the catalog API. The same
// manifest puts the job back in the queue; a changed one replaces it by a new job in its place.
TEST_F(DownloadCommands, RefreshOfEachStatus) {
  const std::vector<std::string> refused{"queued", "downloading", "verifying", "installing", "ready", "canceled"};
  std::vector<CatalogGame> games{alpha, beta};
  for (std::size_t i = 0; i < refused.size(); ++i) games.push_back(store_fixture::game(int(10 + i), refused[i]));
  ASSERT_TRUE(store::apply_catalog_snapshot(store_, store_fixture::snapshot(games), "2026-01-01T00:00:00Z"));
  std::map<std::string, std::string> jobs;
  for (std::size_t i = 0; i < refused.size(); ++i)
    jobs[refused[i]] = stored_job(catalog_.publish(games[2 + i].id), "paused");
  const auto unchanged = stored_job(catalog_.publish(alpha.id), "paused");
  const auto changed = stored_job(catalog_.publish(beta.id, 'a'), "paused");
  store_fixture::sql(store_.path,
                     "UPDATE download_jobs SET status='error', error_json='{\"code\":\"X\",\"message\":\"m\"}' "
                     "WHERE id='" +
                         changed + "'");
  catalog_.publish(beta.id, 'b');
  auto child = runner();
  // Set behind the running manager's back: a killed run's active jobs would be paused at the start.
  for (const auto& status : refused) {
    store_fixture::sql(store_.path, "UPDATE download_jobs SET status='" + status + "' WHERE id='" + jobs[status] + "'");
  }
  for (const auto& status : refused) {
    EXPECT_TRUE(child.ask("download_refresh", R"({"id":")" + jobs[status] + R"("})")
                    .contains(R"("err":{"code":"INVALID_DOWNLOAD_TRANSITION","message":"Pause o download antes de )"
                              R"(atualizar sua origem."})"))
        << status;
  }
  EXPECT_TRUE(catalog_.manifest_requests().empty());
  EXPECT_TRUE(child.ask("download_refresh", R"({"id":")" + unchanged + R"("})")
                  .contains(R"("ok":{"id":")" + unchanged + R"(","gameId":")" + alpha.id));
  const auto replaced = child.ask("download_refresh", R"({"id":")" + changed + R"("})");
  EXPECT_TRUE(replaced.contains(R"("ok":{"id":")")) << replaced;
  EXPECT_FALSE(replaced.contains(changed)) << replaced;
  EXPECT_EQ(catalog_.manifest_requests().size(), 2u);
  EXPECT_EQ(store_fixture::sql(store_.path, "SELECT status FROM download_jobs WHERE id='" + changed + "'"),
            download_fixture::Rows{"canceled"});
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// More commands at once than the manager's channel holds: every one is answered.
TEST_F(DownloadCommands, SixtyFiveAtOnce) {
  auto child = runner();
  for (int i = 0; i < 65; ++i) {
    child.send(R"({"id":)" + std::to_string(1000 + i) + R"(,"cmd":"download_concurrency_set","args":{"value":)" +
               std::to_string(1 + i % 5) + "}}");
  }
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(child.wait_for(R"({"id":)" + std::to_string(1000 + i) + R"(,"ok":null})"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// An enqueue that passed the gate holds the shutdown until its manifest arrives; the gated download
// commands that come meanwhile are refused once the shutdown is done and send nothing, while the list
// answers at once.
TEST_F(DownloadCommands, ShutdownRefusesAllButTheList) {
  catalog_.publish(alpha.id);
  catalog_.stall_manifests();
  auto child = runner();
  child.send(R"({"id":"held","cmd":"download_enqueue","args":{"id":")" + alpha.id + R"("}})");
  ASSERT_TRUE(catalog_.wait_stalled());
  child.send(R"({"control":"close"})");
  const std::string id = R"({"id":")" + beta.id + R"("})";
  const std::vector<std::pair<std::string, std::string>> gated{
      {"download_enqueue", id},
      {"download_refresh", id},
      {"download_pause", id},
      {"download_resume", id},
      {"download_cancel", id},
      {"download_prioritize", id},
      {"download_remove", R"({"ids":[]})"},
      {"download_clear", R"({"statuses":[]})"},
      {"download_move", R"({"id":"x","index":0})"},
      {"download_concurrency_set", R"({"value":1})"},
  };
  // They wait at the gate behind the shutdown, which waits for the held enqueue.
  for (std::size_t i = 0; i < gated.size(); ++i) {
    child.send(R"({"id":"g)" + std::to_string(i) + R"(","cmd":")" + gated[i].first + R"(","args":)" + gated[i].second +
               "}");
  }
  EXPECT_TRUE(child.ask("download_list").contains(R"("ok":{"jobs":[])"));
  catalog_.release();
  for (std::size_t i = 0; i < gated.size(); ++i) {
    EXPECT_TRUE(child.wait_for(R"({"id":"g)" + std::to_string(i) + R"(","err":{"code":"APP_CLOSING")"))
        << gated[i].first;
  }
  EXPECT_TRUE(child.wait_for(R"({"id":"held","ok":{"id":")"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(catalog_.manifest_requests().size(), 1u);
}

}  // namespace
}  // namespace launcher::desktop
