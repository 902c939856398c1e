/*
 * Checks how an App takes plugins, routes page calls to them, and keeps managed state, a release
 * hook and a resource table per web view. Calls go in through invoke_and_wait with a command, a
 * window and a flag for the app's own pages, and come back as a reply that the tests compare
 * whole, error text included. The echo plugin's set-up writes to a vector owned by the test, which
 * must still exist whenever that set-up runs.
 */
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace launcher::desktop {
namespace {

using nlohmann::json;

// A plugin "echo" whose one command "say" answers its arguments, and whose set-up records its settings.
Plugin echo_plugin(std::vector<json>& seen_settings, bool setup_fails = false) {
  return Plugin{"echo",
                [&seen_settings, setup_fails](App&, const json& settings) -> std::expected<void, std::string> {
                  // Recorded before the failure is decided, so a refused set-up still shows that
                  // it ran and what it was given.
                  seen_settings.push_back(settings);
                  if (setup_fails) return std::unexpected("bad settings");
                  return {};
                },
                [](const PluginCall& call) -> std::optional<PluginReply> {
                  // An empty optional means the plugin has no such command; the caller then sees
                  // "Command plugin:echo|shout not found".
                  if (call.command != "say") return std::nullopt;
                  // The window is echoed too, so a test can see that the caller's window reaches
                  // the plugin.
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
  // Only the prefix is pinned; the reason after it may change.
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
  // The name is free again after the failure, unlike the refused repeat above, where the first
  // plugin stays.
  EXPECT_FALSE(app->plugins().contains("echo"));
}

TEST(PluginRegistry, CallsGoThroughTheGrantToThePluginsCommands) {
  auto context = test::context_with({});
  // "shout" is granted but echo does not answer it, and "gone" is granted but never registered, so
  // a missing command can be told from a missing grant.
  context.authority = test::grant({"plugin:echo|say", "plugin:echo|shout", "plugin:gone|say"});
  auto app = App::create(std::move(context), {});
  std::vector<json> seen;
  ASSERT_TRUE(app->register_plugin(echo_plugin(seen)));

  // The text tells which check stopped the call. Another window, a page that is not the app's, or
  // the ungranted "whisper" end in "not allowed by ACL"; "shout" and "gone" pass the grant and end
  // in "not found". "catalog_query" names no plugin and is "not found" without any grant.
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
    EXPECT_EQ(test::invoke_and_wait(*app, {c.command, c.window, c.from_app_pages}, json::array({1, 2})), c.reply)
        << c.command << " from " << c.window;
  }
}

TEST(PluginRegistry, ATaskPerCallPluginAnswersFromItsOwnThreadAndSendsOnThePagesChannel) {
  auto context = test::context_with({});
  context.authority = test::grant({"plugin:stream|send"});
  auto app = App::create(std::move(context), {});
  const auto caller = std::this_thread::get_id();
  // "send" sends two messages on the channel "onEvent" and answers whether it ran on another thread.
  ASSERT_TRUE(app->register_plugin(Plugin{"stream", nullptr,
                                          [caller](const PluginCall& call) -> std::optional<PluginReply> {
                                            const auto channel = open_channel(call, call.arguments.at("onEvent"));
                                            if (!channel) return std::unexpected("no channel");
                                            (*channel)(R"({"n":1})");
                                            (*channel)(R"({"n":2})");
                                            // True only if the handler ran on a thread other than
                                            // the one that made the call, which is what
                                            // task_per_call is for.
                                            return nlohmann::ordered_json(std::this_thread::get_id() != caller);
                                          },
                                          PluginThreads::task_per_call}));

  std::vector<std::pair<long long, std::string>> sent;
  const PageCallback to_page = [&](long long handler, std::string value) {
    sent.emplace_back(handler, std::move(value));
    return true;
  };
  EXPECT_EQ(test::invoke_and_wait(*app, {"plugin:stream|send", "main", true}, {{"onEvent", {{"channel", 4}}}}, to_page),
            PluginReply(true));
  // Both messages carry handler 4, the id from the argument, in the order they were sent, and are
  // there by the time the reply is back.
  EXPECT_EQ(sent, (std::vector<std::pair<long long, std::string>>{{4, R"({"n":1})"}, {4, R"({"n":2})"}}));

  // Only {"channel": id} names a channel, and only a call from a page has one.
  for (const json& argument : {json(4), json{{"channel", "4"}}, json{{"channel", 4}, {"more", 1}}, json(nullptr)}) {
    // Refused in turn: a bare number, an id given as text, an extra key beside the id, and null.
    EXPECT_EQ(test::invoke_and_wait(*app, {"plugin:stream|send", "main", true}, {{"onEvent", argument}}, to_page),
              PluginReply(std::unexpected("no channel")))
        << argument;
  }
  // The argument is well formed here, but no page callback is passed, so there is still no
  // channel.
  EXPECT_EQ(test::invoke_and_wait(*app, {"plugin:stream|send", "main", true}, {{"onEvent", {{"channel", 4}}}}),
            PluginReply(std::unexpected("no channel")));
  // Still the two messages of the first call: the refused ones sent nothing.
  EXPECT_EQ(sent.size(), 2u);
}

TEST(App, ManagedStateIsOnePerTypeAndTheReleaseRunsTheShellsHook) {
  auto app = test::app_with({});
  EXPECT_EQ(app->state<int>(), nullptr);
  EXPECT_TRUE(app->manage(7));
  // The second value of a type is refused, not swapped in: 7 stays.
  EXPECT_FALSE(app->manage(8));
  EXPECT_EQ(*app->state<int>(), 7);

  app->release_shell_resources();  // nothing installed yet: nothing happens
  int released = 0;
  app->on_release_shell_resources([&] { ++released; });
  app->release_shell_resources();
  EXPECT_EQ(released, 1);
}

TEST(App, EachWebViewHasItsOwnResourceTableUntilItGoes) {
  auto app = test::app_with({});
  const auto main = app->resource_table("main");
  const auto id = main->add(std::make_shared<const int>(7));
  EXPECT_EQ(app->resource_table("main"), main);
  // Ids belong to one table: the id from "main" finds nothing in "other".
  EXPECT_EQ(app->resource_table("other")->get<int>(id), nullptr);

  app->drop_resource_table("main");
  // Asking for a dropped label gives a new, empty table.
  EXPECT_EQ(app->resource_table("main")->size(), 0u);
  EXPECT_EQ(*main->get<int>(id), 7);  // a command still holding the old table goes on with it
}

}  // namespace
}  // namespace launcher::desktop
