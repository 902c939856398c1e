// Every command of the page driven through the headless runner: its main path where this computer allows
// it, otherwise a refusal that says why. The catalog API, the manifests and the artifacts come from a test
// server on 127.0.0.1, the update channel from an HTTPS one; the emulator is the fake emulator run as the
// PE runner of a reviewed PPSSPP package made by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_child.hpp"
#include "package_fixture.hpp"
#include "queue/download_store.hpp"
#include "support/catalog_server.hpp"
#include "support/install_fixture.hpp"
#include "support/store_fixture.hpp"
#include "update_server.hpp"

namespace launcher::desktop {
namespace {

using install_fixture::Artifact;

// Alpha to Delta take the fixture's default console, which the answers below show as "snes"; only
// Portátil is a "psp" game, so it alone gets a disc image and runs on the prepared PPSSPP package.
const CatalogGame alpha = store_fixture::game(1, "Alpha"), beta = store_fixture::game(2, "Beta"),
                  gamma = store_fixture::game(3, "Gamma"), delta = store_fixture::game(4, "Delta"),
                  portable = store_fixture::game(5, "Portátil", "psp");

// One command line and the start of what its answer holds after the id, e.g. `"ok":null` or
// `"err":{"code":"…"`.
struct Step {
  std::string cmd, args, answer;
};

// Holds a library with five stored games and a server that has a manifest and one artifact for
// each. The test and the runner open the same library.sqlite: jobs are put there before the runner
// starts, and results can be read from it after the runner has ended.
class AllCommands : public test::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    store_ = store::open_library_store(data_dir() / "library.sqlite").value();
    // This stored snapshot has revision 'a' while the server offers 'b', which is why the later
    // catalog_sync answers "changed":true.
    ASSERT_TRUE(store::apply_catalog_snapshot(store_, store_fixture::snapshot(games_), "2026-01-01T00:00:00Z"));
    for (const auto& game : games_) {
      publish(game, game.console_slug == "psp" ? Artifact{"disc", "game.iso", "disc image"}
                                               : install_fixture::rom("rom of " + game.name));
    }
  }
  // Delta's response may still be held when a test ends or fails early; it is let go here, before
  // the members are destroyed.
  void TearDown() override { catalog_.release_stalls(); }

  // The game's manifest at the catalog API, its one artifact served at "/files/<game>".
  void publish(const CatalogGame& game, const Artifact& file) {
    auto manifest = install_fixture::manifest_of(game.id, {file}, file.file_name, 'a', game.console_slug);
    // The one artifact is pointed at the test server, at the same path that is the key in files_
    // below.
    manifest.artifacts[0].url = catalog_.url("/files/" + game.id);
    // The server's handler reads both maps under this mutex, so a manifest and its file appear to
    // it together.
    std::lock_guard lock(mutex_);
    manifests_[game.id] = manifest;
    files_["/files/" + game.id] = file.bytes;
  }

  // A job stored before the runner starts, left in `status`.
  std::string stored_job(const std::string& game, const std::string& status) {
    // The job is enqueued the normal way and its status then written by SQL, which reaches any
    // status without the manager's transition rules. The game must have been published, else at()
    // throws.
    const auto job = download_store::enqueue_download_in_transaction(store_, manifests_.at(game)).value();
    store_fixture::sql(store_.path, "UPDATE download_jobs SET status='" + status + "' WHERE id='" + job.id + "'");
    return job.id;
  }

  // Its Windows programs start through the fake emulator.
  test::HeadlessChild runner(std::vector<std::string> options = {}) {
    // The catalog address goes in front, and the options of the single test follow it.
    options.insert(options.begin(), {"--api-base", catalog_.url("")});
    test::HeadlessChild child(data_dir(), std::move(options), {{"LAUNCHER_PE_RUNNER", FAKE_EMULATOR}});
    // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions can only be used in
    // functions that return void.
    EXPECT_TRUE(child.wait_for(R"({"ready":true})"));
    return child;
  }

  // Each step in turn; its answer must start with the step's answer.
  void expect_steps(test::HeadlessChild& child, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      const auto line = child.ask(step.cmd, step.args);
      // Cuts the line after its first comma, so the request's id does not matter:
      // {"id":3,"ok":null} is compared from "ok":null} on. A wrong answer does not stop the later
      // steps, and the message prints all the output so far.
      EXPECT_TRUE(line.substr(line.find(',') + 1).starts_with(step.answer)) << step.cmd << " " << step.args << "\n"
                                                                            << child.joined();
    }
  }
  // Waits for the download event that shows the job in `status`.
  static void wait_for_job(test::HeadlessChild& child, const std::string& job, const std::string& status) {
    // The job and the status are matched as text within one event line, with the closing quote
    // included so that a longer value does not match.
    EXPECT_TRUE(child.wait_for([&](const std::string& line) {
      return line.starts_with(R"({"event":"download-progress")") && line.contains(R"("id":")" + job + '"') &&
             line.contains(R"("status":")" + status + '"');
    })) << job
        << " " << status;
  }
  // The id is pasted in without escaping, which suits ids without quotes or backslashes.
  static std::string id_arg(const std::string& id) { return R"({"id":")" + id + R"("})"; }
  // The "id" of the object answered in `line`.
  static std::string answered_id(const std::string& line) {
    // Throws when the answer is an error, as there is no "ok" then; callers first assert that the
    // line holds one.
    return nlohmann::json::parse(line).at("ok").at("id").get<std::string>();
  }

  test_server::Server catalog_{[this](const test_server::Request& r) { return answer(r); }};
  std::vector<CatalogGame> games_{alpha, beta, gamma, delta, portable};
  LibraryStore store_;

 private:
  // The catalog with one more game than the stored one, the access of a private credential, the
  // manifests and their artifacts; Delta's artifact never comes.
  test_server::Response answer(const test_server::Request& request) {
    using test_server::Response;
    if (request.target.starts_with("/api/catalog?")) {
      // A copy, so the sixth game exists only in what the server offers and games_ keeps the five
      // stored ones.
      auto served = games_;
      served.push_back(store_fixture::game(6, "Épsilon"));
      return Response::json(json::write(store_fixture::snapshot(served, 'b')).value());
    }
    if (request.target == "/api/access") return Response::json(testing::private_access_json());
    // Taken only here, since the catalog and access answers above do not touch the maps; it is
    // held until the response has been built.
    std::lock_guard lock(mutex_);
    for (const auto& [game, manifest] : manifests_) {
      if (request.target == "/api/games/" + game + "/manifest") return Response::json(json::write(manifest).value());
    }
    if (const auto file = files_.find(request.target); file != files_.end()) {
      auto response = test_server::serve_bytes(request, file->second);
      // Only Delta stalls, before even the response head is sent, so its job stays in transfer for
      // as long as a test needs it.
      response.stall_before_head = request.target == "/files/" + delta.id;
      return response;
    }
    return Response::json(R"({"error":"not found"})", 404);
  }

  // Guards manifests_ and files_, which publish() fills and the server's handler reads.
  std::mutex mutex_;
  std::map<std::string, InstallManifest> manifests_;
  std::map<std::string, std::string> files_;
};

// The update, access and catalog commands, and the close.
TEST_F(AllCommands, UpdateAccessAndCatalogCommands) {
  // Declared before the runner so that it is destroyed after it: the update server is there for
  // the runner's whole life.
  updates::test::UpdateChannel channel;
  channel.serve_release();
  auto child = runner({"--ca-file", channel.ca_file().string(), "--updater-settings", channel.settings().dump()});
  // The common start of every successful update answer; each step adds the phase it expects.
  const std::string update = R"("ok":{"currentVersion":"1.0.12","configured":true,"phase":)";
  const std::string token = R"({"token":")" + testing::token + R"("})";
  // The order matters. An install is refused before the download has made the update "ready", and
  // a cancel takes it back to "available". The catalog goes from revision 'a' to 'b' before the
  // query, since Épsilon comes only with the sync. "app_close" is last because it starts the
  // shutdown.
  expect_steps(
      child,
      {
          {"update_state", "{}", update + R"("idle","release":null)"},
          {"update_check", "{}", update + R"("available","release":{"version":"1.0.13","notes":"Correções"})"},
          {"update_install", "{}", R"("err":{"code":"UPDATE_NOT_READY")"},
          {"update_download", "{}", update + R"("ready")"},
          {"update_cancel", "{}", update + R"("available")"},
          {"access_state", "{}", R"("ok":{"apiUrl":")" + catalog_.url("") + R"(","credentialSaved":false,)"},
          {"access_connect", token, R"("ok":{"apiUrl":")" + catalog_.url("") + R"(","credentialSaved":true,)"},
          {"access_disconnect", "{}", R"("ok":{"apiUrl":")" + catalog_.url("") + R"(","credentialSaved":false,)"},
          {"catalog_state", "{}", R"("ok":{"revision":")" + store_fixture::revision('a') + R"(",)"},
          {"catalog_sync", "{}", R"("ok":{"changed":true,"state":{"revision":")" + store_fixture::revision('b') + '"'},
          {"catalog_consoles", "{}", R"("ok":[{"slug":")"},
          {"catalog_query", R"({"query":{"query":"Épsilon","page":1,"pageSize":20}})", R"("ok":{"totalBytes":)"},
          {"catalog_game", id_arg(alpha.id), R"("ok":{"id":")" + alpha.id + R"(","name":"Alpha")"},
          {"favorite_set", R"({"id":")" + alpha.id + R"(","favorite":true})", R"("ok":null)"},
          {"app_close", "{}", R"("ok":null)"},
      });
  // No close_input() here: "app_close" alone has to end the process, with code 0.
  EXPECT_EQ(child.finish(), 0) << child.error_text();
  // The query step checks its answer only up to "totalBytes"; the found item is checked here, and
  // game 6 can only come from the synced catalog.
  EXPECT_TRUE(child.joined().contains(R"("items":[{"id":")" + store_fixture::game(6, "").id)) << child.joined();
  // Read from the database after the process has ended, so the favorite was really stored.
  EXPECT_EQ(store_fixture::sql(store_.path, "SELECT game_id FROM favorites WHERE favorite=1"),
            std::vector<std::string>{alpha.id});
}

// The download commands over a queue of two paused jobs and one whose transfer never ends, then the game
// commands on what they installed.
TEST_F(AllCommands, DownloadAndGameCommands) {
  // Beta is stored first and therefore heads the first list, until the move puts Gamma at index 0.
  const auto paused_beta = stored_job(beta.id, "paused"), paused_gamma = stored_job(gamma.id, "paused");
  auto child = runner();
  // A concurrency of 3 leaves room for Beta, Gamma and the stalled Delta at the same time, so
  // Delta cannot keep the other two from finishing; the value is checked again in the list further
  // down.
  expect_steps(child, {
                          {"download_list", "{}", R"("ok":{"jobs":[{"id":")" + paused_beta + R"(","gameId":")"},
                          {"download_concurrency_set", R"({"value":3})", R"("ok":null)"},
                          {"download_move", R"({"id":")" + paused_gamma + R"(","index":0})", R"("ok":null)"},
                          // An unchanged manifest queues the same job again.
                          {"download_refresh", id_arg(paused_beta),
                           R"("ok":{"id":")" + paused_beta + R"(","gameId":")" + beta.id + R"(","status":"queued")"},
                          {"download_prioritize", id_arg(paused_gamma), R"("ok":null)"},
                      });
  // Asked outside expect_steps because the new job's id is needed for the steps that follow.
  const auto enqueued = child.ask("download_enqueue", id_arg(delta.id));
  ASSERT_TRUE(enqueued.contains(R"("ok":{"id":")")) << enqueued;
  const std::string stalled = answered_id(enqueued);
  // Waits until the server holds the request, so the pause meets a transfer under way and not a
  // job still in the queue.
  ASSERT_TRUE(catalog_.wait_for_stalled(1));
  // The clear answers 1 because Delta's job is the only canceled one at this point.
  expect_steps(child, {
                          {"download_pause", id_arg(stalled), R"("ok":null)"},
                          {"download_resume", id_arg(stalled), R"("ok":null)"},
                          {"download_cancel", id_arg(stalled), R"("ok":null)"},
                          {"download_clear", R"({"statuses":["canceled"]})", R"("ok":1)"},
                      });
  // Both jobs must have been installed before the game commands below can find an installed game.
  wait_for_job(child, paused_beta, "ready");
  wait_for_job(child, paused_gamma, "ready");
  const std::string list = child.ask("download_list");
  EXPECT_TRUE(list.contains(R"("concurrency":3,"sessions":[]})")) << list;
  EXPECT_EQ(list.find(stalled), std::string::npos) << list;

  const std::string none_yet = R"(,"history":[]})";
  // Gamma's preparation: with nothing registered for its console, both the emulator and the core
  // are reported. The same text is expected inside game_state and as the whole answer of
  // game_prepare.
  const std::string no_emulator =
      R"({"profileId":"snes","ready":false,"issues":[{"code":"EMULATOR_MISSING","message":"Selecione o emulador )"
      R"(deste console."},{"code":"CORE_MISSING","message":"Selecione o core deste console."}]})";
  // Gamma goes from installed to not installed, after which its state reads just like that of
  // Alpha, which was never downloaded: installable, with no preparation. Removing Beta's finished
  // job takes it off the queue and counts 1.
  expect_steps(child, {
                          {"download_remove", R"({"ids":[")" + paused_beta + R"("]})", R"("ok":1)"},
                          {"game_state", id_arg(gamma.id),
                           R"("ok":{"installed":true,"canInstall":false,"preparation":)" + no_emulator +
                               R"(,"issue":null)" + none_yet},
                          {"game_prepare", id_arg(gamma.id), R"("ok":)" + no_emulator + "}"},
                          {"game_state", id_arg(alpha.id),
                           R"("ok":{"installed":false,"canInstall":true,"preparation":null,"issue":null)" + none_yet},
                          {"game_uninstall", id_arg(gamma.id), R"("ok":null)"},
                          {"game_state", id_arg(gamma.id),
                           R"("ok":{"installed":false,"canInstall":true,"preparation":null,"issue":null)" + none_yet},
                      });
  EXPECT_LT(child.position(R"({"event":"library-changed","payload":null})"), child.lines().size());
  // This run ends by the end of its input, with no "app_close", and must exit with 0 as well.
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
}

// The emulator commands with a reviewed PPSSPP package whose program is the fake emulator, then a game
// session on it and its stop.
class EmulatorAndSessionCommands : public AllCommands {
 protected:
  void SetUp() override {
    AllCommands::SetUp();
    namespace et = emulator_test;
    const std::string program = binary_fixtures::fake_emulator_program("--wait");
    const std::filesystem::path in = root_ / "in";
    et::make_archive(in / "ppsspp.zip", "zip", {{"PPSSPP.exe", program}});
    // The same layout with "changed" added to the program, so its size and hash differ from those
    // recorded for ppsspp.zip and the prepare has to refuse it.
    et::make_archive(in / "other.zip", "zip", {{"PPSSPP.exe", program + "changed"}});
    ppsspp_ = et::package_for(in / "ppsspp.zip", "ppsspp-windows-1.20.4", "zip", "PPSSPP.exe");
    ppsspp_.name = "PPSSPP";
    ppsspp_.version = "1.20.4";
    // The hash of the program inside the archive; the archive's own hash is ppsspp_.sha256, which
    // is part of the install path checked below.
    ppsspp_.binary_sha256 = et::sha256_text(program);
    // A list of one package, handed to the runner with "--package-list".
    et::write_file(root_ / "list.json", json::write(std::vector{ppsspp_}).value());
    // A thousand equal bytes, made to match no known system file.
    et::write_file(root_ / "unknown.bin", std::string(1000, 'b'));
  }

  // The argument for one source, an archive by its file name in the "in" folder; the package id is
  // the same whichever archive is offered, so a mismatch shows up in the checksum.
  std::string prepare_args(const std::string& archive) const {
    return R"({"profileId":"psp","sources":[{"packageId":")" + ppsspp_.id + R"(","source":")" +
           (root_ / "in" / archive).string() + R"("}]})";
  }

  EmulatorPackage ppsspp_;
};

TEST_F(EmulatorAndSessionCommands, PrepareRegisterListLaunchAndStop) {
  auto child = runner({"--package-list", (root_ / "list.json").string()});
  const auto enqueued = child.ask("download_enqueue", id_arg(portable.id));
  ASSERT_TRUE(enqueued.contains(R"("ok":{"id":")")) << enqueued;
  wait_for_job(child, answered_id(enqueued), "ready");

  // The program's place after a prepare: package id, then the archive's hash, then "content".
  const std::string exe =
      (data_dir() / "emulators/packages" / ppsspp_.id / ppsspp_.sha256 / "content/PPSSPP.exe").string();
  const std::string registration =
      R"("ok":{"profileId":"psp","binary":")" + exe + R"(","core":null,"version":"1.20.4")";
  // The wrong archive goes first, so the good prepare also shows that a refusal leaves nothing in
  // its way. The register comes after it because it names the program which that prepare put in
  // place. The cancel has nothing to stop and still answers null.
  expect_steps(
      child,
      {
          {"emulator_package_cancel", "{}", R"("ok":null)"},
          {"emulator_package_prepare", prepare_args("other.zip"),
           R"("err":{"code":"PACKAGE_CHECKSUM","message":"O pacote não corresponde ao tamanho e ao hash )"
           R"(revisados. Obtenha a versão indicada pelo aplicativo."})"},
          {"emulator_package_prepare", prepare_args("ppsspp.zip"), registration},
          {"emulator_register", R"({"profileId":"psp","binary":")" + exe + R"(","core":null,"version":"1.20.4"})",
           registration},
          {"system_file_import", R"({"profileId":"psx","source":")" + (root_ / "unknown.bin").string() + R"("})",
           R"("err":{"code":"SYSTEM_FILE_UNKNOWN","message":"O tamanho e o hash deste arquivo não )"
           R"(correspondem a um arquivo de sistema conhecido do perfil."})"},
          {"emulator_configure", R"({"profileId":"psp"})",
           R"("err":{"code":"PROFILE_UNAVAILABLE","message":"Este perfil usa a preparação integrada do launcher."})"},
      });

  // Needs both the installed game and the registered emulator from the steps above.
  const auto launched = child.ask("game_launch", id_arg(portable.id));
  ASSERT_TRUE(launched.contains(R"("ok":{"id":")")) << launched << "\n" << child.joined();
  const auto session = nlohmann::json::parse(launched).at("ok");
  EXPECT_EQ(session.at("gameId"), portable.id);
  EXPECT_EQ(session.at("purpose"), "game");
  EXPECT_EQ(session.at("profileId"), "psp");
  EXPECT_EQ(session.at("status"), "running");
  // The page is told of the session before the command is answered.
  EXPECT_LT(child.position(R"({"event":"session-changed","payload":{"id":")"), child.position(launched));
  // The stop waits for the end's record, which the game's history then holds.
  const std::string session_id = session.at("id");
  expect_steps(child, {{"session_stop", id_arg(session_id), R"("ok":null)"},
                       {"game_state", id_arg(portable.id),
                        R"("ok":{"installed":true,"canInstall":false,"preparation":{"profileId":"psp","ready":true,)"
                        R"("issues":[]},"issue":null,"history":[{"id":")" +
                            session_id + R"(","gameId":")" + portable.id + R"(","purpose":"game")"}});
  // A page that cannot be told makes the answer "EVENT_DELIVERY"; the session runs on all the same.
  child.send(R"({"control":"fail-emits","on":true})");
  // The error carries no session id, so the running session has to be found through download_list
  // below.
  const auto untold = child.ask("game_launch", id_arg(portable.id));
  EXPECT_TRUE(untold.contains(R"("err":{"code":"EVENT_DELIVERY","message":"A operação foi concluída, mas a tela não )"))
      << untold;
  child.send(R"({"control":"fail-emits","on":false})");
  const auto running = nlohmann::json::parse(child.ask("download_list")).at("ok").at("sessions");
  // Exactly one: the first session is gone after its stop, and the untold launch has left its own.
  // Fatal, since the next lines read element 0.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].at("gameId"), portable.id);
  EXPECT_EQ(running[0].at("status"), "running");
  EXPECT_TRUE(child.ask("session_stop", id_arg(running[0].at("id"))).contains(R"("ok":null)"));

  const auto profiles = nlohmann::json::parse(child.ask("emulator_profiles")).at("ok");
  // Fatal for the same reason: front() and back() need a list that is not empty. The profiles come
  // in a fixed order, from "nes" to "ps3".
  ASSERT_EQ(profiles.size(), 20u);
  EXPECT_EQ(profiles.front().at("profile").at("id"), "nes");
  EXPECT_EQ(profiles.back().at("profile").at("id"), "ps3");
  const auto psp =
      std::ranges::find_if(profiles, [](const auto& entry) { return entry.at("profile").at("id") == "psp"; });
  ASSERT_NE(psp, profiles.end());
  // The registration made above shows up in the profile, its package comes from the list file, and
  // "canConfigure" is false in line with the PROFILE_UNAVAILABLE refusal of emulator_configure.
  EXPECT_EQ(psp->at("registration").at("binary"), exe);
  EXPECT_EQ(psp->at("packages").at(0).at("id"), ppsspp_.id);
  EXPECT_EQ(psp->at("canConfigure"), false);

  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
}

}  // namespace
}  // namespace launcher::desktop
