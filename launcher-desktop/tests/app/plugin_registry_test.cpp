#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace launcher::desktop {
namespace {

using nlohmann::json;

// A plugin "echo" whose one command "say" answers its arguments, and whose set-up records its settings.
Plugin echo_plugin(std::vector<json>& seen_settings, bool setup_fails = false) {
  return Plugin{"echo",
                [&seen_settings, setup_fails](App&, const json& settings) -> std::expected<void, std::string> {
                  seen_settings.push_back(settings);
                  if (setup_fails) return std::unexpected("bad settings");
                  return {};
                },
                [](const PluginCall& call) -> std::optional<PluginReply> {
                  if (call.command != "say") return std::nullopt;
                  return json{{"said", call.arguments}, {"window", call.window}};
                }};
}

TEST(PluginRegistry, RegistrationRunsTheSetUpWithTheSettingsEntry) {
  std::vector<json> seen;
  auto app = test::app_with({{"echo", {{"volume", 3}}}});
  ASSERT_TRUE(app->register_plugin(echo_plugin(seen)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (json{{"volume", 3}}));
  EXPECT_TRUE(app->plugins().contains("echo"));

  // A second registration under the same name is refused without running the set-up again.
  const auto again = app->register_plugin(echo_plugin(seen));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("plugins.echo: ")) << again.error();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(PluginRegistry, AFailedSetUpNamesTheSettingsPathAndKeepsNothing) {
  std::vector<json> seen;
  auto app = test::app_with({});
  const auto registered = app->register_plugin(echo_plugin(seen, true));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "plugins.echo: bad settings");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], json(nullptr));  // no entry: the set-up gets null
  EXPECT_FALSE(app->plugins().contains("echo"));
}

TEST(PluginRegistry, CallsGoThroughTheGrantToThePluginsCommands) {
  auto context = test::context_with({});
  context.authority = test::grant({"plugin:echo|say", "plugin:echo|shout", "plugin:gone|say"});
  auto app = App::create(std::move(context), {});
  std::vector<json> seen;
  ASSERT_TRUE(app->register_plugin(echo_plugin(seen)));

  const struct {
    const char* command;
    const char* window;
    bool from_app_pages;
    PluginReply reply;
  } cases[] = {
      {"plugin:echo|say", "main", true, json{{"said", {1, 2}}, {"window", "main"}}},
      {"plugin:echo|say", "other", true, std::unexpected("Command plugin:echo|say not allowed by ACL")},
      {"plugin:echo|say", "main", false, std::unexpected("Command plugin:echo|say not allowed by ACL")},
      {"plugin:echo|whisper", "main", true, std::unexpected("Command plugin:echo|whisper not allowed by ACL")},
      {"plugin:echo|shout", "main", true, std::unexpected("Command plugin:echo|shout not found")},
      {"plugin:gone|say", "main", true, std::unexpected("Command plugin:gone|say not found")},
      {"catalog_query", "main", true, std::unexpected("Command catalog_query not found")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app->plugins().invoke({c.command, c.window, c.from_app_pages}, json::array({1, 2})), c.reply)
        << c.command << " from " << c.window;
  }
}

TEST(App, ManagedStateIsOnePerTypeAndTheReleaseRunsTheShellsHook) {
  auto app = test::app_with({});
  EXPECT_EQ(app->state<int>(), nullptr);
  EXPECT_TRUE(app->manage(7));
  EXPECT_FALSE(app->manage(8));
  EXPECT_EQ(*app->state<int>(), 7);

  app->release_shell_resources();  // nothing installed yet: nothing happens
  int released = 0;
  app->on_release_shell_resources([&] { ++released; });
  app->release_shell_resources();
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace launcher::desktop
