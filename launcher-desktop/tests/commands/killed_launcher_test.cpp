// The headless runner ended with SIGKILL in the middle of an installation and of a play session, then
// started again on the same data directory: what the next start makes of what the killed one left. And
// the runner closed in the middle of a play session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "headless_child.hpp"
#include "install/install.hpp"
#include "launch_fixture.hpp"
#include "session_fixture.hpp"
#include "support/install_fixture.hpp"
#include "support/wine_prefix.hpp"
#include "support/zip_writer.hpp"
#include "test_server/server.hpp"

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using install_fixture::tree;

// Bounds every wait for something the runner does: a safety net against a hanging test, not a timing check.
bool eventually(const std::function<bool()>& done) {
  return session_fixture::eventually(done, std::chrono::minutes(1));
}

// Sends one command and returns its answer line, parsed.
Json ask(test::HeadlessChild& child, const std::string& cmd, const Json& args) {
  static int next_id = 0;
  const int id = ++next_id;
  child.send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  const auto line = child.wait_for(R"({"id":)" + std::to_string(id) + ",");
  return line ? Json::parse(*line) : Json();
}

// The job of a "download-progress" line; an empty object for any other line.
Json job_event(const std::string& line) {
  if (!line.starts_with(R"({"event":"download-progress")")) return Json::object();
  const Json event = Json::parse(line)["payload"];
  return event.contains("job") ? event["job"] : Json::object();
}

const CatalogGame alpha = store_fixture::game(1, "Alpha");

// The catalog API on 127.0.0.1 serves Alpha's manifest and its archive, whose 4,096 files keep the
// extraction busy long enough to be caught in it. With `stall_`, the first transfer of the archive stops
// after a quarter of it.
class KilledMidInstall : public test::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    ASSERT_TRUE(store::apply_catalog_snapshot(store::open_library_store(library()).value(),
                                              store_fixture::snapshot({alpha}), "2026-01-01T00:00:00Z"));
    std::vector<launcher::test::ZipMember> members;
    for (int i = 0; i < 4096; ++i) {
      members.push_back(
          {"files/" + std::to_string(i) + ".sfc", std::string(6 * 1024, static_cast<char>('a' + i % 26))});
    }
    const std::string bytes = launcher::test::make_zip(members);
    archive_ = root_ / "game.zip";
    size_ = bytes.size();
    sha256_ = install_fixture::sha256_of(bytes);
    install_fixture::write_file(archive_, bytes);
    auto manifest =
        install_fixture::manifest_of(alpha.id, {{"game", "game.zip", bytes, ArchiveFormat::zip}}, "files/0.sfc");
    manifest.artifacts[0].url = server_.url("/game.zip");
    manifest_json_ = json::write(manifest).value();
  }

  fs::path library() const { return data_dir() / "library.sqlite"; }

  test::HeadlessChild runner() {
    test::HeadlessChild child(data_dir(), {"--api-base", server_.url("")});
    EXPECT_TRUE(child.wait_for(R"({"ready":true})"));
    return child;
  }

  // Enqueues Alpha, lets `moment` wait, then kills the runner. Returns the job's id.
  std::string enqueue_and_kill_when(const std::function<void(test::HeadlessChild&)>& moment) {
    auto child = runner();
    const Json enqueued = ask(child, "download_enqueue", {{"id", alpha.id}});
    EXPECT_TRUE(enqueued.contains("ok")) << enqueued;
    moment(child);
    child.kill();
    return enqueued.contains("ok") ? enqueued["ok"]["id"].get<std::string>() : "";
  }

  // The next start finds the job paused with no more progress stored than its partial file holds, no
  // installation, and no file written outside the job's download folder; a resume then installs the
  // game, asking the server only for what the partial file lacks.
  void expect_resumed_after_the_kill(const std::string& job) {
    auto child = runner();
    const Json listed = ask(child, "download_list", Json::object())["ok"]["jobs"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["status"], "paused");
    const std::uint64_t partial = fs::file_size(data_dir() / "downloads" / job / "game.part");
    EXPECT_LE(listed[0]["downloadedBytes"].get<std::uint64_t>(), partial);
    EXPECT_EQ(store_fixture::sql(library(), "SELECT COUNT(*) FROM installations"), std::vector<std::string>{"0"});
    std::vector<std::string> files;  // but the library and the locks
    for (const auto& path : tree(data_dir())) {
      if (!fs::is_directory(data_dir() / path) && !path.starts_with("library.sqlite") && !path.starts_with("locks/")) {
        files.push_back(path);
      }
    }
    EXPECT_EQ(files, std::vector<std::string>{"downloads/" + job + "/game.part"});

    const std::size_t seen = server_.requests().size();
    EXPECT_TRUE(ask(child, "download_resume", {{"id", job}}).contains("ok"));
    EXPECT_TRUE(child.wait_for([](const std::string& line) { return job_event(line).value("status", "") == "ready"; }));
    const Json ready = ask(child, "download_list", Json::object())["ok"]["jobs"][0];
    EXPECT_EQ(ready["status"], "ready");
    EXPECT_EQ(ready["downloadedBytes"], size_);
    EXPECT_EQ(ready["totalBytes"], size_);
    child.close_input();
    EXPECT_EQ(child.finish(), 0) << child.error_text();

    EXPECT_EQ(
        store_fixture::sql(library(), "SELECT downloaded_bytes||'|'||total_bytes||'|'||sha256 FROM download_artifacts"),
        std::vector<std::string>{std::to_string(size_) + "|" + std::to_string(size_) + "|" + sha256_});
    const auto installed =
        install::load_verified_installation(store::open_library_store(library()).value(), data_dir(), alpha.id);
    EXPECT_TRUE(installed) << installed.error().display();
    EXPECT_FALSE(fs::exists(data_dir() / "downloads" / job));
    // The transfer goes on from the partial file's end; a complete one is not asked for again.
    std::vector<std::string> fetched;
    const auto requests = server_.requests();
    for (auto r = requests.begin() + static_cast<std::ptrdiff_t>(seen); r != requests.end(); ++r) {
      if (r->target == "/game.zip") fetched.push_back(r->header("range").value_or("all"));
    }
    EXPECT_EQ(fetched, partial < size_ ? std::vector<std::string>{"bytes=" + std::to_string(partial) + "-"}
                                       : std::vector<std::string>{});
  }

  test_server::Response answer(const test_server::Request& request) const {
    if (request.target == "/api/games/" + alpha.id + "/manifest") return test_server::Response::json(manifest_json_);
    if (request.target != "/game.zip") return test_server::Response::json(R"({"error":"not found"})", 404);
    auto response = test_server::serve_file(request, archive_, {.etag = "\"game\""});
    if (stall_ && !request.header("range")) response.stall_after = size_ / 4;
    return response;
  }

  std::atomic<bool> stall_ = false;
  fs::path archive_;
  std::uint64_t size_ = 0;
  std::string sha256_, manifest_json_;
  test_server::Server server_{[this](const test_server::Request& r) { return answer(r); }};
};

TEST_F(KilledMidInstall, WhileTheArchiveIsTransferred) {
  stall_ = true;
  const std::string job = enqueue_and_kill_when([&](test::HeadlessChild& child) {
    EXPECT_TRUE(
        child.wait_for([](const std::string& line) { return job_event(line).value("downloadedBytes", 0) > 0; }));
    EXPECT_TRUE(server_.wait_for_stalled(1));
  });
  expect_resumed_after_the_kill(job);
}

TEST_F(KilledMidInstall, WhileTheArchiveIsExtracted) {
  const std::string job = enqueue_and_kill_when([&](test::HeadlessChild& child) {
    EXPECT_TRUE(
        child.wait_for([](const std::string& line) { return job_event(line).value("status", "") == "installing"; }));
    EXPECT_TRUE(eventually([&] {
      return std::ranges::any_of(tree(data_dir() / "staging"),
                                 [](const std::string& path) { return path.contains("/content/files/"); });
    }));
  });
  expect_resumed_after_the_kill(job);
}

// Alpha of the "nes" profile, installed, played with a registered RetroArch whose executable is by default
// the fake emulator: it writes its pid to "emulator.report", then opens a window and writes "open" to
// "emulator.window", and "closed politely" there once asked to close. The test adopts the processes a
// runner leaves behind, so it can wait for them.
class MidSession : public emulator_test::LaunchTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server: run under xvfb-run";
    LaunchTest::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    register_program(
        binary_fixtures::fake_emulator_program("--report\n" + report().string() + "\n--window\n" + window().string()));
    install_game(1, {{"rom", "game.nes", "nes bytes"}}, "game.nes");
    emulator_test::write_file(dir / "packages.json", json::write(package_list()).value());
  }

  // `program` becomes the registered RetroArch's executable.
  void register_program(const std::string& program) {
    auto registration = register_retroarch(storage, "nes");
    emulator_test::write_file(registration.binary, program);
    registration.binary_sha256 = emulator_test::sha256_text(program);
    ASSERT_TRUE(emulator::save_registration(storage, registration));
  }

  fs::path report() const { return dir / "emulator.report"; }
  fs::path window() const { return dir / "emulator.window"; }

  // By default the fake emulator runs the registered Windows programs.
  test::HeadlessChild runner(std::vector<std::pair<std::string, std::string>> environment = {
                                 {"LAUNCHER_PE_RUNNER", FAKE_EMULATOR}}) {
    test::HeadlessChild child(data(), {"--package-list", (dir / "packages.json").string()}, std::move(environment));
    EXPECT_TRUE(child.wait_for(R"({"ready":true})"));
    return child;
  }

  // Launches the game and waits for the emulator's window. Returns the session's id.
  std::string launch(test::HeadlessChild& child) {
    fs::remove(report());
    fs::remove(window());
    const Json launched = ask(child, "game_launch", {{"id", emulator_test::game_id(1)}});
    EXPECT_TRUE(launched.contains("ok")) << launched;
    EXPECT_TRUE(eventually([&] { return session_fixture::read_file(window()) == "open\n"; }));
    return launched.contains("ok") ? launched["ok"]["id"].get<std::string>() : "";
  }

  pid_t emulator_pid() const { return session_fixture::reported_pid(report()); }

  // Waits for a process that came back to the test when its parent died, and reaps it.
  static int reap(pid_t pid) {
    int status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "process " << pid;
    return status;
  }

  // The game's sessions as "game_state" lists them, latest first: id, status and error code of each.
  static std::vector<std::string> history(test::HeadlessChild& child) {
    const Json state = ask(child, "game_state", {{"id", emulator_test::game_id(1)}});
    EXPECT_TRUE(state.contains("ok")) << state;
    std::vector<std::string> sessions;
    for (const Json& session : state.value("ok", Json::object()).value("history", Json::array())) {
      const std::string code = session["error"].is_null() ? "" : session["error"]["code"].get<std::string>();
      sessions.push_back(session["id"].get<std::string>() + "|" + session["status"].get<std::string>() + "|" + code);
    }
    return sessions;
  }

  std::string row(const std::string& session) const {
    return library
        .sql(
            "SELECT status||'|'||COALESCE(json_extract(error_json,'$.code'),'')||'|'||(ended_at IS NOT NULL)"
            " FROM play_sessions WHERE id='" +
            session + "'")
        .at(0);
  }
};

class KilledMidSession : public MidSession {};
class ClosedMidSession : public MidSession {};

TEST_F(KilledMidSession, TheSupervisorEndsTheSessionOfAKilledRunner) {
  // The runner dies alone: its supervisor closes the emulator politely, records the end and exits 0.
  std::string first;
  {
    auto child = runner();
    first = launch(child);
    // A game played here is busy, not left open by an earlier session.
    const Json busy = ask(child, "game_uninstall", {{"id", emulator_test::game_id(1)}});
    EXPECT_EQ(busy.value("err", Json::object()).value("message", ""),
              "Outra operação está usando este jogo. Aguarde sua conclusão.")
        << busy;
    const pid_t supervisor = session_fixture::parent_of(emulator_pid());
    EXPECT_TRUE(session_fixture::read_file("/proc/" + std::to_string(supervisor) + "/cmdline")
                    .contains("--launcher-session-supervisor"));
    child.kill();
    const int status = reap(supervisor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(session_fixture::read_file(window()), "closed politely\n");
  EXPECT_EQ(row(first), "stopped|SESSION_OWNER_LOST|1");

  // The next runner shows that session in the game's history and launches the game again: the game's
  // lock is free. Then runner and supervisor die together, and the emulator is left running on its own.
  std::string second;
  pid_t orphan = 0;
  {
    auto child = runner();
    EXPECT_EQ(history(child), std::vector<std::string>{first + "|stopped|SESSION_OWNER_LOST"});
    second = launch(child);
    orphan = emulator_pid();
    // Frozen first, so that it neither notices the runner's end nor is reaped by it.
    const pid_t supervisor = session_fixture::parent_of(orphan);
    ASSERT_EQ(::kill(supervisor, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return session_fixture::stat_of(supervisor).starts_with("T"); }));
    child.kill();
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    const int status = reap(supervisor);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  EXPECT_EQ(row(second), "running||0");

  // The start after that marks the session interrupted.
  auto child = runner();
  EXPECT_EQ(row(second), "interrupted||1");
  EXPECT_EQ(history(child),
            (std::vector<std::string>{second + "|interrupted|", first + "|stopped|SESSION_OWNER_LOST"}));
  // The orphaned emulator still has the game open: an uninstall says so, as a launch does.
  const std::string still_open =
      "Este jogo ainda está aberto no emulador de uma sessão anterior. Feche o emulador antes de jogar de novo.";
  for (const char* command : {"game_uninstall", "game_launch"}) {
    const Json refused = ask(child, command, {{"id", emulator_test::game_id(1)}});
    EXPECT_EQ(refused.value("err", Json::object()).value("message", ""), still_open) << command << ": " << refused;
  }
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  reap(orphan);
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
}

// The runner closed during a game (as the window's close button would) stops the session politely and
// ends with exit 0, also when a process the emulator started keeps its output open past its end: a child
// of the fake emulator; a Windows child of the tests' Windows program, and Wine's own processes, through
// the real Wine.
TEST_F(ClosedMidSession, TheRunnerClosedDuringAGameEndsWithZero) {
  const struct {
    const char* name;
    std::string program;
    bool wine;
  } cases[] = {
      {"fake emulator", binary_fixtures::fake_emulator_program("--grandchild\n15000\n--window\n" + window().string()),
       false},
      {"Wine", session_fixture::read_file(WINDOWS_TEST_PROGRAM), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    register_program(c.program);
    std::optional<launcher::test::WinePrefix> wine;
    std::vector<std::pair<std::string, std::string>> environment{{"LAUNCHER_PE_RUNNER", FAKE_EMULATOR}};
    if (c.wine) {
      wine.emplace(dir / "wine");
      environment = {{"WINDOWS_TEST_PROGRAM_OPTIONS", "--linger\n30000\n--window\n" + window().string()}};
    }
    auto child = runner(environment);
    const std::string session = launch(child);
    child.close_input();
    EXPECT_EQ(child.finish(), 0) << child.joined() << child.error_text();
    EXPECT_EQ(session_fixture::read_file(window()), "closed politely\n");
    EXPECT_EQ(row(session), "stopped||1");
  }
}

}  // namespace
}  // namespace launcher::desktop
