// The orderly shutdown through the headless runner: a real child process per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.hpp"
#include "headless_child.hpp"
#include "support/store_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher::desktop {
namespace {

using test::HeadlessChild;

class HeadlessShutdown : public test::HeadlessTest {};

std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.contains(part); });
}

// A "catalog_sync" that is waiting for its server when "app_close" comes returns its own result first;
// the gated commands queued behind the shutdown are refused only after it, while ungated ones keep
// answering; a second close changes nothing.
TEST_F(HeadlessShutdown, RunningGatedCommandFinishesFirst) {
  const auto snapshot = json::write(store_fixture::snapshot({store_fixture::game(1, "Alpha")}, 'b')).value();
  test_server::Server server([&](const test_server::Request&) {
    auto answer = test_server::Response::json(snapshot);
    answer.stall_before_head = true;
    return answer;
  });
  HeadlessChild child(data_dir(), {"--api-base", server.url()});
  ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
  child.send(R"({"id":"sync","cmd":"catalog_sync"})");
  ASSERT_TRUE(server.wait_for_stalled(1));
  child.send(R"({"id":"close","cmd":"app_close"})");
  EXPECT_TRUE(child.wait_for(R"({"id":"close","ok":null})"));
  child.send(R"({"control":"close"})");
  // Time for the shutdown to queue at the gate, so the commands below wait behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 100; ++i) {
    child.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"favorite_set","args":{"id":"g","favorite":true}})");
  }
  child.send(R"({"id":"state","cmd":"catalog_state"})");
  child.send(R"({"id":"update","cmd":"update_state"})");
  EXPECT_TRUE(child.wait_for(R"({"id":"state","ok":{"revision":null)"));
  EXPECT_TRUE(child.wait_for(R"({"id":"update","ok":{)"));
  EXPECT_EQ(count(child.lines(), "APP_CLOSING"), 0u) << child.joined();

  server.release_stalls();
  const auto synced = child.wait_for(R"({"id":"sync",)");
  EXPECT_TRUE(synced && synced->starts_with(R"({"id":"sync","ok":{"changed":true)")) << child.joined();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
  const auto& lines = child.lines();
  EXPECT_EQ(count(lines, R"(,"err":{"code":"APP_CLOSING")"), 100u) << child.joined();
  EXPECT_GT(child.position(R"(,"err":{"code":"APP_CLOSING")"), child.position(R"({"id":"sync",)"));
  EXPECT_EQ(count(lines, R"({"exit":)"), 1u);
  EXPECT_EQ(count(lines, "runtime-resync"), 0u);
  EXPECT_EQ(lines.back(), R"({"exit":0})");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A shutdown whose download step fails shows the dialog with the message alone; whatever ends the
// process afterwards, its code is 1.
TEST_F(HeadlessShutdown, FailedShutdownEndsWithCodeOne) {
  struct Case {
    const char* ending;
    const char* answer;  // the ending's own answer, if it is a command
  };
  for (const auto& c : {Case{R"({"control":"dialog-closed"})", nullptr}, Case{R"({"control":"close"})", nullptr},
                        Case{R"({"id":9,"cmd":"app_close"})", R"({"id":9,"ok":null})"}}) {
    std::filesystem::remove_all(data_dir());
    // Without its download settings the worker ends at its start with the library's error.
    ASSERT_TRUE(store::open_library_store(data_dir() / "library.sqlite"));
    store_fixture::sql(data_dir() / "library.sqlite", "DELETE FROM download_settings");
    HeadlessChild child(data_dir());
    ASSERT_TRUE(child.wait_for(R"({"ready":true})"));
    ASSERT_TRUE(child.wait_for(R"("type":"managerError")"));
    child.send(R"({"control":"close"})");
    EXPECT_EQ(child.wait_for(R"({"dialog":)"),
              R"({"dialog":{"title":"Falha ao encerrar o Launcher","text":"Não foi possível acessar a biblioteca )"
              R"(local. Verifique espaço e permissões e tente novamente."}})");
    child.send(c.ending);
    EXPECT_EQ(child.finish(), 1) << c.ending << child.error_text();
    const auto& lines = child.lines();
    EXPECT_EQ(lines.back(), R"({"exit":1})") << c.ending;
    if (c.answer) {
      EXPECT_EQ(lines.at(lines.size() - 2), c.answer);
    }
  }
}

}  // namespace
}  // namespace launcher::desktop
