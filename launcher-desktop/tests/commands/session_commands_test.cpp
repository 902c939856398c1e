// The session and game commands through the headless runner, whose launches start the runner itself
// as the session's supervisor.
#include <gtest/gtest.h>

#include "headless_child.hpp"
#include "support/store_fixture.hpp"

namespace launcher::desktop {
namespace {

const CatalogGame alpha = store_fixture::game(1, "Alpha");

class SessionCommands : public test::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    library_ = data_dir() / "library.sqlite";
    ASSERT_TRUE(store::apply_catalog_snapshot(store::open_library_store(library_).value(),
                                              store_fixture::snapshot({alpha}), "2026-01-01T00:00:00Z"));
  }

  std::string rows() const { return store_fixture::sql(library_, "SELECT COUNT(*) FROM play_sessions").at(0); }

  std::filesystem::path library_;
};

// Refusals before and after a supervisor starts; none leaves a running session or a page event.
TEST_F(SessionCommands, LaunchRefusals) {
  test::HeadlessChild child(data_dir());
  ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
  EXPECT_TRUE(child.ask("game_launch", R"({"id":"00000000-0000-4000-8000-0000000000ff"})")
                  .contains(R"("err":{"code":"GAME_NOT_FOUND","message":"Jogo não encontrado na biblioteca local."})"));
  EXPECT_EQ(rows(), "0");  // refused before any process started
  // A catalog game without an installation, and a configuration without a registered emulator.
  EXPECT_TRUE(child.ask("game_launch", R"({"id":")" + alpha.id + R"("})").contains(R"("err":{"code":")"));
  EXPECT_TRUE(child.ask("emulator_configure", R"({"profileId":"ps2"})").contains(R"("err":{"code":")"));
  EXPECT_TRUE(child.ask("session_stop", R"({"id":"00000000-0000-4000-8000-000000000001"})")
                  .contains(R"("err":{"code":"SESSION_NOT_RUNNING","message":"Esta sessão já foi encerrada."})"));
  EXPECT_TRUE(child.ask("download_list", "{}").contains(R"("sessions":[]})"));
  EXPECT_EQ(child.position(R"("event":"session-changed")"), child.lines().size());
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
}

// A game without an installation uninstalls as a success that still tells the page; a page that cannot
// be told makes the answer "EVENT_DELIVERY", and the next call succeeds again.
TEST_F(SessionCommands, UninstallOfAGameNotInstalled) {
  test::HeadlessChild child(data_dir());
  ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
  const std::string args = R"({"id":")" + alpha.id + R"("})";
  EXPECT_TRUE(child.ask("game_uninstall", args).ends_with(R"("ok":null})"));
  EXPECT_LT(child.position(R"({"event":"library-changed","payload":null})"), child.position(R"({"id":1,"ok":null})"));
  child.send(R"({"control":"fail-emits","on":true})");
  EXPECT_TRUE(child.ask("game_uninstall", args)
                  .contains(R"("err":{"code":"EVENT_DELIVERY","message":"A operação foi concluída, mas a tela não )"
                            R"(recebeu a atualização: )"));
  child.send(R"({"control":"fail-emits","on":false})");
  EXPECT_TRUE(child.ask("game_uninstall", args).ends_with(R"("ok":null})"));
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
}

}  // namespace
}  // namespace launcher::desktop
