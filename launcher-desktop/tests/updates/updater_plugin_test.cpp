/*
 * Checks how the updater plugin turns the "updater" settings and a builder's own values into the
 * UpdaterState held by the application. Most tests go through registered(), which makes an
 * application with the given settings, registers the plugin and hands the application back; they
 * then read the state, or build an updater from it. The first test registers by hand because it
 * expects a refusal, and the last one follows the exit hook past the end of its application.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "updates/updater_plugin.hpp"

namespace launcher::updater_plugin {
namespace {

using nlohmann::json;

const json https_settings = {{"pubkey", "key"}, {"endpoints", {"https://updates.example/latest.json"}}};

std::shared_ptr<desktop::App> registered(const json& settings, UpdaterPluginBuilder builder = {}) {
  auto app = desktop::test::app_with({{"updater", settings}});
  const auto result = app->register_plugin(std::move(builder).build());
  EXPECT_TRUE(result) << result.error();
  return app;
}

TEST(UpdaterPlugin, AnUnreadableEntryFailsTheRegistrationAndKeepsNothing) {
  auto app = desktop::test::app_with({{"updater", {{"endpoints", {"http://updates.example/latest.json"}}}}});
  const auto result = app->register_plugin(UpdaterPluginBuilder{}.build());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("plugins.updater: ")) << result.error();
  EXPECT_FALSE(app->plugins().contains("updater"));
  EXPECT_EQ(app->state<UpdaterState>(), nullptr);
}

TEST(UpdaterPlugin, TheBuildersKeyAndInstallerArgumentsAreAppliedToTheSettings) {
  UpdaterPluginBuilder builder;
  builder.pubkey = "other key";
  builder.installer_args = {"/S"};
  auto with_windows = https_settings;
  with_windows["windows"] = {{"installerArgs", {"/D"}}};
  const auto state = registered(with_windows, builder)->state<UpdaterState>();
  EXPECT_EQ(state->settings.pubkey, "other key");
  // The builder's arguments follow those of the settings: "/D" was configured and "/S" added, and
  // the comparison fixes that order.
  EXPECT_EQ(state->settings.windows->installer_args, (std::vector<std::string>{"/D", "/S"}));

  // Without a Windows block the arguments have nowhere to go.
  EXPECT_FALSE(registered(https_settings, builder)->state<UpdaterState>()->settings.windows);
}

TEST(UpdaterPlugin, BuilderTakesTargetAndVersionRuleFromTheState) {
  const auto build = [](const std::shared_ptr<desktop::App>& app) { return *updater_builder(*app).build(); };
  EXPECT_FALSE(build(registered(https_settings)).has_version_rule());

  auto downgrades = https_settings;
  downgrades["allowDowngrades"] = true;
  EXPECT_TRUE(build(registered(downgrades)).has_version_rule());

  UpdaterPluginBuilder builder;
  builder.target = "linux-x86_64";
  // The rule is not called here; its presence alone makes has_version_rule() true, with
  // allowDowngrades left unset.
  builder.version_rule = [](const updater::Version&, const updater::RemoteRelease&) { return false; };
  const auto updater = build(registered(https_settings, builder));
  EXPECT_EQ(updater.target(), "linux-x86_64");
  EXPECT_TRUE(updater.has_version_rule());
}

TEST(UpdaterPlugin, TheBeforeExitHookDoesNotKeepTheApplicationAlive) {
  int released = 0;
  auto app = registered(https_settings);
  app->on_release_shell_resources([&] { ++released; });
  const auto hook = cleanup_before_exit_hook(*app);
  hook();
  EXPECT_EQ(released, 1);
  // This drops the test's own reference while the hook is still held, so the second call shows
  // whether the hook copes without the application.
  app.reset();
  hook();  // the application is gone: nothing to release
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace launcher::updater_plugin
