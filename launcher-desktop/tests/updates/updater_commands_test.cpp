// The updater's page commands under a grant that allows them, against the scripted HTTPS channel.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "update_server.hpp"
#include "updates/updater_commands.hpp"
#include "updates/updater_plugin.hpp"

namespace launcher::updater_plugin {
namespace {

using nlohmann::json;
using test_server::Request;
using test_server::Response;

// Runs the commands directly with a table, event list and installer start of the fixture's own.
// `channel` is declared before `manifest` because the manifest's initializer reads its signature.
class UpdaterCommands : public testing::Test {
 protected:
  UpdaterCommands() {
    auto context = desktop::test::context_with({{"updater", channel.settings()}});
    app = desktop::App::create(std::move(context), {});
    UpdaterPluginBuilder builder;
    // The client has to accept the scripted channel's certificate, so its CA file is added to
    // whatever configuration the plugin passes in.
    builder.client_settings = [ca = channel.ca_file()](updater::ClientConfig client) {
      client.ca_file = ca;
      return client;
    };
    EXPECT_TRUE(app->register_plugin(std::move(builder).build()));
    // The handler reads `manifest` when a request arrives, so a test can announce another release
    // by assigning the member.
    channel.server().set_handler([this](const Request& request) {
      if (request.target == "/latest.json") return Response::json(manifest);
      if (request.target == "/setup.exe") return Response::text(200, updates::test::installer_bytes);
      return Response::text(404, "no");
    });
  }

  CommandContext context() {
    return {table,
            [this](const json&) -> std::optional<ChannelSend> {
              // The comma expression records the event and then answers true, as a page that is
              // still listening would.
              return [this](const std::string& event) { return events.push_back(event), true; };
            },
            [this] { return updater_builder(*app); },
            {[this](const updater::InstallerCommand& command) {
               // Records the command instead of starting anything and reports success.
               return started.push_back(command), updater::Outcome<void>{};
             },
             [] {},
             {}}};
  }
  desktop::PluginReply run(std::string_view command, const json& args) {
    return *run_command(command, args, context());
  }

  updates::test::UpdateChannel channel;
  std::string manifest = channel.manifest("1.0.13", "/setup.exe", channel.signature());
  std::shared_ptr<desktop::App> app;
  desktop::ResourceTable table;
  std::vector<std::string> events;
  std::vector<updater::InstallerCommand> started;
};

TEST_F(UpdaterCommands, CheckDownloadAndInstallThroughTheTable) {
  const auto first = run("check", json::object());
  ASSERT_TRUE(first) << first.error();
  const auto second = run("check", json::object());
  // Each check adds an entry of its own, even for the same release, so two checks leave two ids in
  // the table.
  EXPECT_NE((*first)["rid"], (*second)["rid"]);
  EXPECT_EQ((*first)["version"], "1.0.13");
  EXPECT_EQ((*first)["rawJson"], json::parse(manifest));
  EXPECT_EQ(table.size(), 2u);

  const auto bytes = run("download", {{"rid", (*first)["rid"]}, {"onEvent", 1}});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":300002}})");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");

  // Swapped ids fail on the update id; nothing is closed.
  const auto swapped = run("install", {{"updateRid", *bytes}, {"bytesRid", (*first)["rid"]}});
  EXPECT_EQ(swapped, std::unexpected("The resource id " + bytes->dump() + " is invalid."));
  EXPECT_EQ(table.size(), 3u);

  ASSERT_TRUE(run("install", {{"updateRid", (*first)["rid"]}, {"bytesRid", *bytes}, {"restartAfterInstall", false}}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].parameters.starts_with("/P /UPDATE")) << started[0].parameters;
  // restartAfterInstall was false, so the restart switch must be missing from the parameters.
  EXPECT_EQ(started[0].parameters.find("/R"), std::string::npos);
  EXPECT_EQ(table.size(), 2u);  // the bytes are closed, the update stays

  const auto tables_before = table.size();
  // Here the bytes go straight to the install and never stay in the table, so its size is the same
  // afterwards.
  ASSERT_TRUE(run("download_and_install", {{"rid", (*second)["rid"]}, {"onEvent", 1}}));
  EXPECT_EQ(table.size(), tables_before);
}

TEST_F(UpdaterCommands, NoUpdateAndHeaderFailuresLeaveTheTableAlone) {
  manifest = channel.manifest("1.0.0", "/setup.exe", channel.signature());
  // An older release is no update: the answer is a successful null, not an error, and nothing is
  // stored.
  EXPECT_EQ(run("check", json::object()), json(nullptr));
  // json::array is spelled out because nlohmann would turn nested braces of two strings into an
  // object instead of a list of pairs.
  EXPECT_EQ(run("check", {{"headers", json::array({json::array({"bad name", "v"})})}}).error(),
            "invalid HTTP header name");
  // No id was handed out in this test, so 7 cannot be found.
  EXPECT_EQ(run("download", {{"rid", 7}, {"onEvent", 1}}).error(), "The resource id 7 is invalid.");
  EXPECT_EQ(table.size(), 0u);
}

// Trailing zeros of the fraction go (.2500 becomes .25, .000 disappears with its point), a
// lower-case t is raised, and a zero offset becomes Z. Another offset stays as it is; the time is
// not moved to UTC.
TEST(ReleaseDate, IsWrittenInItsOneForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-17T11:04:59Z", "2026-12-17T11:04:59Z"},
      {"2026-12-17t11:04:59.2500+00:00", "2026-12-17T11:04:59.25Z"},
      {"2026-12-17T11:04:59.000-03:00", "2026-12-17T11:04:59-03:00"},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(format_release_date(text), written) << text;
}

}  // namespace
}  // namespace launcher::updater_plugin
