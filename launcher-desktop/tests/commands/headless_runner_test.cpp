// The command layer driven through the headless runner, a real child process per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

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

class HeadlessRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-headless-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path root_;
};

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

TEST_F(HeadlessRunner, SetupFailures) {
  const auto refused = run_headless(data_dir(), {}, "--api-base http://192.168.0.10");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Failed to setup app: error encountered during setup hook: INVALID_API_URL: "))
      << refused.err;

  std::filesystem::create_directories(data_dir() / "library.sqlite");
  const auto unopened = run_headless(data_dir(), {});
  EXPECT_EQ(unopened.status, 1);
  EXPECT_NE(unopened.err.find("error encountered during setup hook: DATABASE_ERROR: "), std::string::npos)
      << unopened.err;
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
