// The game page's commands through the headless runner, with the catalog API served by a test server on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_files.hpp"
#include "headless_child.hpp"
#include "support/install_fixture.hpp"
#include "support/store_fixture.hpp"

namespace launcher::desktop {
namespace {

const CatalogGame alpha = store_fixture::game(1, "Alpha"), beta = store_fixture::game(2, "Beta");
const std::string unknown_game = "00000000-0000-4000-8000-0000000000ff";

std::string id_args(const std::string& id) { return R"({"id":")" + id + R"("})"; }

class GameCommands : public test::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    library_ = data_dir() / "library.sqlite";
    ASSERT_TRUE(store::apply_catalog_snapshot(store::open_library_store(library_).value(),
                                              store_fixture::snapshot({alpha, beta}), "2026-01-01T00:00:00Z"));
  }

  test::HeadlessChild runner(std::vector<std::string> options = {}) {
    if (std::ranges::find(options, "--api-base") == options.end()) {
      options.insert(options.begin(), {"--api-base", catalog_.base()});
    }
    test::HeadlessChild child(data_dir(), std::move(options));
    EXPECT_TRUE(child.wait_for(R"({"ready":true})"));
    return child;
  }

  // A finished session of the game, as an earlier run recorded it.
  void played(const std::string& game, const std::string& session, const std::string& status = "stopped") {
    store_fixture::sql(library_,
                       "INSERT INTO play_sessions(id,game_id,profile_id,started_at,ended_at,exit_code,"
                       "status) VALUES ('" +
                           session + "','" + game + "','snes','2026-02-01T10:00:00Z','2026-02-01T11:00:00Z',0,'" +
                           status + "')");
  }

  // Installs the game through the real download road.
  void install(test::HeadlessChild& child, const std::string& game) {
    catalog_.publish(game);
    ASSERT_TRUE(child.ask("download_enqueue", id_args(game)).contains(R"("ok":{"id":")"));
    ASSERT_TRUE(child.wait_for(R"("status":"ready")"));
  }

  std::filesystem::path library_;
  test::CatalogAndFiles catalog_;
};

// A game that is not installed: the manifest fetch decides "canInstall", and its failure is the answer's
// issue, never the command's error.
TEST_F(GameCommands, StateOfAGameNotInstalled) {
  catalog_.publish(alpha.id);
  const std::string session = "00000000-0000-4000-8000-000000000001";
  played(alpha.id, session);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string game, answer;
    bool asks_catalog;
  };
  const std::vector<Case> cases{
      {"a manifest is published",
       {},
       alpha.id,
       R"("ok":{"installed":false,"canInstall":true,"preparation":null,"issue":null,"history":[{"id":")" + session,
       true},
      {"the catalog API has no manifest",
       {},
       beta.id,
       R"("ok":{"installed":false,"canInstall":false,"preparation":null,"issue":{"code":"MANIFEST_UNAVAILABLE",)"
       R"("message":"Este jogo ainda não possui um manifesto de instalação disponível."},"history":[]})",
       true},
      {"an id no catalog game has",
       {},
       unknown_game,
       R"("ok":{"installed":false,"canInstall":false,"preparation":null,"issue":{"code":"MANIFEST_UNAVAILABLE")",
       true},
      {"the catalog API cannot be reached",
       {"--api-base", "http://127.0.0.1:1"},
       alpha.id,
       R"("ok":{"installed":false,"canInstall":false,"preparation":null,"issue":{"code":"MANIFEST_CONNECTION",)"
       R"("message":"Não foi possível consultar a instalação. Verifique a conexão e tente novamente."},"history":[{)",
       false},
      {"the credential store fails",
       {"--credentials", "failing"},
       alpha.id,
       R"("issue":{"code":"CREDENTIAL_STORE_UNAVAILABLE")",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests_before = catalog_.manifest_requests().size();
    auto child = runner(c.options);
    EXPECT_TRUE(child.ask("game_state", id_args(c.game)).contains(c.answer)) << child.joined();
    EXPECT_EQ(catalog_.manifest_requests().size(), requests_before + (c.asks_catalog ? 1 : 0));
    child.close_input();
    EXPECT_EQ(child.finish(), 0);
  }
}

// An installed game is judged offline, its files checked afresh on every call; "game_prepare" answers the
// same preparation without the gate.
TEST_F(GameCommands, StateOfAnInstalledGameNeverAsksTheCatalog) {
  auto child = runner();
  install(child, alpha.id);
  const auto requests = catalog_.manifest_requests().size();
  const auto state = child.ask("game_state", id_args(alpha.id));
  EXPECT_TRUE(state.contains(R"("ok":{"installed":true,"canInstall":false,"preparation":{"profileId":"snes",)"
                             R"("ready":false,"issues":[{"code":")"))
      << state;
  EXPECT_TRUE(state.ends_with(R"("issue":null,"history":[]}})")) << state;
  EXPECT_FALSE(state.contains("INSTALLATION_CHANGED")) << state;
  const auto prepared = child.ask("game_prepare", id_args(alpha.id));
  const auto status = prepared.substr(prepared.find(R"("ok":)") + 5);
  EXPECT_TRUE(state.contains(R"("preparation":)" + status.substr(0, status.size() - 1) + R"(,"issue":null)"))
      << state << "\n"
      << prepared;

  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir() / "installations")) {
    if (entry.is_regular_file() && entry.path().filename() != "receipt.json") {
      install_fixture::write_file(entry.path(), "changed bytes");
    }
  }
  EXPECT_TRUE(child.ask("game_state", id_args(alpha.id)).contains(R"({"code":"INSTALLATION_CHANGED")"));
  EXPECT_TRUE(child.ask("game_prepare", id_args(alpha.id)).contains(R"({"code":"INSTALLATION_CHANGED")"));
  EXPECT_EQ(catalog_.manifest_requests().size(), requests);
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// One history row that does not read fails the whole state, though the rest could be told.
TEST_F(GameCommands, AnUnreadableHistoryRowFailsTheState) {
  catalog_.publish(alpha.id);
  played(alpha.id, "00000000-0000-4000-8000-000000000001");
  store_fixture::sql(library_, "UPDATE play_sessions SET error_json='{not json'");
  auto child = runner();
  EXPECT_TRUE(child.ask("game_state", id_args(alpha.id)).contains(R"("err":{"code":"DATABASE_ERROR")"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0);
}

// While a state waits for the catalog API the window is closed: the readiness still answers at once, the
// gated commands queued behind the shutdown are refused once it lets go, and the waiting state is
// answered before the process ends.
TEST_F(GameCommands, DuringTheShutdownOnlyThePreparationAnswers) {
  catalog_.publish(alpha.id);
  catalog_.stall_manifests();
  auto child = runner();
  child.send(R"({"id":"held","cmd":"game_state","args":{"id":")" + alpha.id + R"("}})");
  ASSERT_TRUE(catalog_.wait_stalled());
  child.send(R"({"control":"close"})");
  EXPECT_TRUE(child.ask("game_prepare", id_args(beta.id)).contains(R"("ok":{"profileId":"snes","ready":false,)"));
  child.send(R"({"id":"state","cmd":"game_state","args":{"id":")" + beta.id + R"("}})");
  child.send(R"({"id":"uninstall","cmd":"game_uninstall","args":{"id":")" + beta.id + R"("}})");
  catalog_.release();
  EXPECT_TRUE(child.wait_for(R"({"id":"held","ok":{"installed":false,"canInstall":true,)"));
  EXPECT_TRUE(child.wait_for(R"({"id":"state","err":{"code":"APP_CLOSING")"));
  EXPECT_TRUE(child.wait_for(R"({"id":"uninstall","err":{"code":"APP_CLOSING")"));
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace launcher::desktop
