// The command layer driven through the headless runner, a real child process per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "headless_child.hpp"
#include "queue/download_store.hpp"
#include "support/download_fixture.hpp"
#include "support/store_fixture.hpp"

namespace launcher::desktop {
namespace {

struct Run {
  int status = -1;
  std::string out, err;
};

// Feeds `lines` to a runner on `data_dir` and waits for its end.
Run run_headless(const std::filesystem::path& data_dir, const std::vector<std::string>& lines,
                 const std::string& options = "") {
  const auto in = data_dir.parent_path() / "in.jsonl", out = data_dir.parent_path() / "out.jsonl",
             err = data_dir.parent_path() / "err.txt";
  std::ofstream(in) << [&] {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }();
  const auto command = std::string(LAUNCHER_HEADLESS) + " --data-dir " + data_dir.string() + " " + options + " < " +
                       in.string() + " > " + out.string() + " 2> " + err.string();
  Run run;
  run.status = WEXITSTATUS(std::system(command.c_str()));
  std::stringstream o, e;
  o << std::ifstream(out).rdbuf();
  e << std::ifstream(err).rdbuf();
  run.out = o.str();
  run.err = e.str();
  return run;
}

class HeadlessRunner : public test::HeadlessTest {};

TEST_F(HeadlessRunner, UnknownNamesAndArgumentRefusals) {
  const auto run =
      run_headless(data_dir(), {
                                   R"({"id":1,"cmd":"App_close"})",
                                   R"({"id":2,"cmd":"app_close "})",
                                   R"({"id":3,"cmd":"catalog_game","args":{"id":7}})",
                                   R"({"id":4,"cmd":"catalog_query","args":{"query":{"page":1,"pageSize":10,"x":1}}})",
                                   R"({"id":5,"cmd":"catalog_game","args":{"id":"none","extra":1}})",
                                   R"({"control":"nope"})",
                               });
  EXPECT_EQ(run.status, 0);
  for (const auto* expected :
       {R"({"id":1,"err":"Command App_close not found"})", R"({"id":2,"err":"Command app_close  not found"})",
        R"({"id":3,"err":"invalid args `id` for command `catalog_game`: )",
        R"({"id":4,"err":"invalid args `query` for command `catalog_query`: )",
        R"({"id":5,"err":{"code":"GAME_NOT_FOUND")", R"({"protocol-error":"unknown control"})"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
  EXPECT_TRUE(run.out.ends_with("{\"exit\":0}\n")) << run.out;
}

// Each failing step of the setup ends the start with its error and exit 1, before the first line.
TEST_F(HeadlessRunner, SetupFailures) {
  struct Case {
    std::function<void(const std::filesystem::path& library)> prepare;
    std::string options;
    std::string error;  // the start of standard error
  };
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  const std::vector<Case> cases{
      {[](const auto&) {}, "--api-base http://192.168.0.10", prefix + "INVALID_API_URL: "},
      {[](const auto& library) { std::filesystem::create_directories(library); }, "", prefix + "DATABASE_ERROR: "},
      {[](const auto& library) {
         std::filesystem::create_directories(library.parent_path());
         store_fixture::sql(library, "PRAGMA user_version=7");
       },
       "", prefix + "DATABASE_VERSION: Esta biblioteca foi criada por uma versão mais nova do aplicativo.\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_dir());
    c.prepare(data_dir() / "library.sqlite");
    const auto run = run_headless(data_dir(), {}, c.options);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(HeadlessRunner, OneRunnerPerDataDirectory) {
  test::HeadlessChild first(data_dir());
  ASSERT_TRUE(first.wait_for(R"({"ready":true})"));
  const auto second = run_headless(data_dir(), {});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(
      second.err.starts_with("Failed to setup app: error encountered during setup hook: SESSION_MANAGER_RUNNING: "))
      << second.err;
  first.close_input();
  EXPECT_EQ(first.finish(), 0);
}

// A job that a killed run left "downloading" is "paused" by the time the runner is ready.
TEST_F(HeadlessRunner, JobsOfAKilledRunArePausedAtTheStart) {
  const auto store = store::open_library_store(data_dir() / "library.sqlite").value();
  ASSERT_TRUE(store::apply_catalog_snapshot(store, store_fixture::snapshot({store_fixture::game(1, "Alpha")}),
                                            "2026-01-01T00:00:00Z"));
  const auto job =
      download_store::enqueue_download_in_transaction(store, download_fixture::manifest(download_fixture::game_a))
          .value();
  store_fixture::sql(store.path, "UPDATE download_jobs SET status='downloading' WHERE id='" + job.id + "'");
  test::HeadlessChild child(data_dir());
  ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
  EXPECT_EQ(store_fixture::sql(store.path, "SELECT status FROM download_jobs"), std::vector<std::string>{"paused"});
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// Before the first sync, and over a library with an active and a withdrawn game.
TEST_F(HeadlessRunner, CatalogCommands) {
  const auto empty =
      run_headless(data_dir(), {R"({"id":1,"cmd":"catalog_state"})", R"({"id":2,"cmd":"catalog_consoles"})"});
  EXPECT_NE(empty.out.find(R"({"id":1,"ok":{"revision":null,"syncedAt":null,"total":0,"withSourceUrl":0}})"),
            std::string::npos)
      << empty.out;
  EXPECT_NE(empty.out.find(R"({"id":2,"ok":[]})"), std::string::npos) << empty.out;

  const auto library = data_dir() / "library.sqlite";
  const auto active = store_fixture::game(1, "Alpha"), withdrawn = store_fixture::game(3, "Gamma", "snes", {}, false);
  ASSERT_TRUE(store::apply_catalog_snapshot(store::open_library_store(library).value(),
                                            store_fixture::snapshot({active, withdrawn}), "2026-01-01T00:00:00Z"));
  const std::string unknown = store_fixture::game(9, "Nenhum").id;
  struct Case {
    std::string cmd, args, answer;
  };
  const std::vector<Case> cases{
      {"catalog_game", R"({"id":")" + unknown + R"("})", R"("err":{"code":"GAME_NOT_FOUND")"},
      {"catalog_game", R"({"id":")" + withdrawn.id + R"("})", R"("active":false)"},
      {"favorite_set", R"({"id":")" + active.id + R"(","favorite":false})", R"("ok":null)"},
      {"favorite_set", R"({"id":")" + withdrawn.id + R"(","favorite":true})", R"("ok":null)"},
      {"favorite_set", R"({"id":")" + unknown + R"(","favorite":true})", R"("err":{"code":"GAME_NOT_FOUND")"},
      {"catalog_query", R"({"query":{"page":1,"pageSize":0}})", R"("err":{"code":"INVALID_QUERY")"},
      {"catalog_query", R"({"query":{"page":1,"pageSize":101}})", R"("err":{"code":"INVALID_QUERY")"},
      {"catalog_query", R"({"query":{"page":0,"pageSize":20}})", R"("err":{"code":"INVALID_QUERY")"},
      {"catalog_query", R"({"query":{"page":1,"pageSize":100}})", R"("ok":{)"},
  };
  // Each answer is awaited before the close: a gated command still on its way to the gate would be refused.
  test::HeadlessChild child(data_dir());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    child.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + cases[i].cmd + R"(","args":)" + cases[i].args + "}");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto answer = child.wait_for(R"({"id":)" + std::to_string(i) + ",");
    EXPECT_TRUE(answer && answer->contains(cases[i].answer)) << cases[i].cmd << " " << cases[i].args << "\n"
                                                             << child.joined();
  }
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
  // An explicit false is stored; the unknown game got no row.
  EXPECT_EQ(store_fixture::sql(library, "SELECT game_id||'|'||favorite FROM favorites ORDER BY game_id"),
            (std::vector<std::string>{active.id + "|0", withdrawn.id + "|1"}));
}

// After an orderly exit the library file alone holds what the run wrote: its write-ahead log is gone.
TEST_F(HeadlessRunner, AnOrderlyExitLeavesTheLibraryWholeInItsFile) {
  const auto library = data_dir() / "library.sqlite";
  const auto game = store_fixture::game(1, "Alpha");
  ASSERT_TRUE(store::apply_catalog_snapshot(store::open_library_store(library).value(), store_fixture::snapshot({game}),
                                            "2026-01-01T00:00:00Z"));
  store::close_idle_connection();  // this process's own: the runner's connections are then the last ones
  test::HeadlessChild child(data_dir());
  EXPECT_TRUE(child.ask("favorite_set", R"({"id":")" + game.id + R"(","favorite":true})").contains(R"("ok":null)"))
      << child.joined();
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
  EXPECT_FALSE(std::filesystem::exists(library.string() + "-wal"));
  const auto alone = root_ / "copy.sqlite";
  std::filesystem::copy_file(library, alone);
  EXPECT_EQ(store_fixture::sql(alone, "SELECT game_id FROM favorites"), std::vector<std::string>{game.id});
}

// A refused query runs no statement: it is refused even when the library can no longer be opened.
TEST_F(HeadlessRunner, RefusedQueryRunsNoStatement) {
  test::HeadlessChild child(data_dir());
  ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
  // A folder takes the library's place; a connection the runner opens meanwhile may create the file again,
  // so that file is removed until the folder stands.
  const auto library = data_dir() / "library.sqlite";
  std::filesystem::rename(library, root_ / "moved.sqlite");
  for (int attempt = 0; attempt < 100 && !std::filesystem::is_directory(library); ++attempt) {
    std::error_code ignored;
    std::filesystem::remove(library, ignored);
    std::filesystem::create_directory(library, ignored);
  }
  ASSERT_TRUE(std::filesystem::is_directory(library));
  child.send(R"({"id":1,"cmd":"catalog_query","args":{"query":{"page":0,"pageSize":20}}})");
  child.send(R"({"id":2,"cmd":"catalog_query","args":{"query":{"page":1,"pageSize":20}}})");
  EXPECT_TRUE(child.wait_for(R"({"id":1,"err":{"code":"INVALID_QUERY")"));
  EXPECT_TRUE(child.wait_for(R"({"id":2,"err":{"code":"DATABASE_ERROR")"));
  // Ended by the child's handle: without its library the shutdown would fail and wait for its dialog.
}

// After the close, a gated command gets "APP_CLOSING" while ungated ones still answer; a malformed
// updater configuration does not stop the start.
TEST_F(HeadlessRunner, CloseRefusesGatedCommands) {
  const auto run = run_headless(data_dir(),
                                {R"({"control":"close"})", R"({"id":1,"cmd":"favorite_set","args":{"id":"g"}})",
                                 R"({"id":2,"cmd":"update_state"})", R"({"id":3,"cmd":"catalog_state"})"},
                                "--updater-settings '{\"endpoints\":5}'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"({"id":1,"err":"invalid args `favorite`)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("phase":"failed")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"({"id":3,"ok":{"revision":null)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace launcher::desktop
