/*
 * Checks how the "updater" entry of an application's settings turns into an update service. A
 * table of entries goes through `configure_updater`, and each row compares the set-up outcome, the
 * plugin registration and the first state. A further test reads the limits, client rules and exit
 * hook that a ready updater carries, and the last one calls its commands through the registry
 * without and with a grant. Each application is made first and configured afterwards, because the
 * registration is an effect on that application.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "updates/configure_updater.hpp"
#include "updates/updater_plugin.hpp"

namespace launcher::updates {
namespace {

using nlohmann::json;

// The alternatives of `UpdaterSetup` as plain values, so that a table row can name one and compare
// it.
enum class Outcome { ready, invalid, absent };

// Settings that pass every rule, with `changes` merged over them.
json settings(const json& changes = json::object()) {
  json entry = {
      {"endpoints", {"https://updates.example/latest.json"}}, {"pubkey", "key"}, {"requireSignedVersion", true}};
  // A merge patch replaces an array whole and keeps the keys it doesn't mention: an "endpoints"
  // change leaves the key and the signed-version switch valid, so a refused row is refused for its
  // own change.
  entry.merge_patch(changes);
  return entry;
}

Outcome outcome_of(const UpdateService& service) {
  // Needs a service with no running operation, as the result is used unchecked. The lock is held
  // to the end because `setup` refers into what it guards.
  auto operation = service.try_lock_operation();
  const auto& setup = operation->pending().updater.outcome;
  if (std::holds_alternative<UpdaterSetup::Ready>(setup)) return Outcome::ready;
  return std::holds_alternative<UpdaterSetup::Invalid>(setup) ? Outcome::invalid : Outcome::absent;
}

TEST(ConfigureUpdater, SettingsDecideTheSetupAndTheRegistration) {
  // The braces around `url` make a one-element array, and the pair around that an object with the
  // one key "endpoints".
  const auto endpoint = [](const char* url) { return json{{"endpoints", {url}}}; };
  const struct {
    const char* name;
    std::optional<json> entry;  // none: no "updater" entry at all
    Outcome outcome;
  } cases[] = {
      {"no entry", std::nullopt, Outcome::absent},
      {"valid", settings(), Outcome::ready},
      {"http", settings(endpoint("http://updates.example/latest.json")), Outcome::invalid},
      {"http with the insecure switch",
       settings({{"endpoints", {"http://updates.example/latest.json"}}, {"dangerousInsecureTransportProtocol", true}}),
       Outcome::invalid},
      {"user name", settings(endpoint("https://user@updates.example/latest.json")), Outcome::invalid},
      {"password", settings(endpoint("https://:secret@updates.example/latest.json")), Outcome::invalid},
      {"fragment", settings(endpoint("https://updates.example/latest.json#top")), Outcome::invalid},
      {"query and port", settings(endpoint("https://updates.example:8443/latest.json?channel=stable")), Outcome::ready},
      {"endpoint list holding a number", settings({{"endpoints", {1}}}), Outcome::invalid},
      {"endpoints as a single string", settings({{"endpoints", "https://updates.example/latest.json"}}),
       Outcome::invalid},
      {"key with surrounding white space", settings({{"pubkey", "\u3000 key\r\n"}}), Outcome::ready},
      {"white-space key without endpoints", json{{"pubkey", " \t\u00a0\n"}}, Outcome::absent},
      {"white-space key with endpoints", settings({{"pubkey", " \n"}}), Outcome::invalid},
      {"no key", json{{"endpoints", {"https://updates.example/latest.json"}}}, Outcome::invalid},
      {"unsigned versions", settings({{"requireSignedVersion", false}}), Outcome::invalid},
      {"downgrades", settings({{"allowDowngrades", true}}), Outcome::invalid},
      {"invalid certificates", settings({{"dangerousAcceptInvalidCerts", true}}), Outcome::invalid},
      {"invalid host names", settings({{"dangerousAcceptInvalidHostnames", true}}), Outcome::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, json> plugins;
    // With no entry the map stays empty, a different input from an entry with a blank key and no
    // endpoints; both end as absent.
    if (c.entry) plugins.emplace("updater", *c.entry);
    auto app = desktop::test::app_with(std::move(plugins));
    const auto service = configure_updater(*app);

    EXPECT_EQ(outcome_of(service), c.outcome);
    // Registration follows the outcome: a refused or absent entry leaves the application without
    // the plugin.
    EXPECT_EQ(app->plugins().contains("updater"), c.outcome == Outcome::ready);
    const auto state = service.update_state_snapshot();
    EXPECT_EQ(state.current_version, "1.0.12");
    EXPECT_EQ(state.configured, c.outcome == Outcome::ready);
    // A refused entry shows as failed from the start, before any command; an absent one stays idle
    // without an error.
    EXPECT_EQ(state.phase, c.outcome == Outcome::invalid ? UpdatePhase::failed : UpdatePhase::idle);
    EXPECT_EQ(state.error, c.outcome == Outcome::invalid ? std::optional(update_configuration_error()) : std::nullopt);
  }
}

TEST(ConfigureUpdater, TheUpdaterCarriesTheApplicationsRules) {
  auto app = desktop::test::app_with({{"updater", settings({{"pubkey", " key\n"}})}}, {"launcher", "--flag"});
  int released = 0;
  app->on_release_shell_resources([&] { ++released; });
  const auto service = configure_updater(*app);
  auto operation = service.try_lock_operation();
  // `updater` and `context` refer into the pending state, so `operation` has to outlive them.
  const auto& updater = std::get<UpdaterSetup::Ready>(operation->pending().updater.outcome).updater;
  const auto& context = updater.context();

  EXPECT_EQ(context.settings.pubkey, "key");
  EXPECT_EQ(app->state<updater_plugin::UpdaterState>()->settings.pubkey, " key\n");  // the plugin's own, as read
  EXPECT_TRUE(context.headers.empty());
  // 1 MiB for the manifest and 256 MiB for the installer.
  EXPECT_EQ(context.release_limit, 1'048'576u);
  EXPECT_EQ(context.package_limit, 268'435'456u);
  EXPECT_TRUE(context.relaunch_after_install);
  EXPECT_EQ(context.process_args, (std::vector<std::string>{"launcher", "--flag"}));
  EXPECT_TRUE(updater.has_version_rule());
  EXPECT_EQ(updater.endpoints().at(0).href(), "https://updates.example/latest.json");

  // The hook gets default client settings, and the checks below read what it makes of them.
  const auto client = context.client_settings(updater::ClientConfig{});
  EXPECT_FALSE(client.follow_redirects);
  EXPECT_TRUE(client.https_only);
  EXPECT_EQ(client.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(client.read_timeout, std::chrono::seconds(15));
  EXPECT_EQ(client.total_timeout, std::chrono::seconds(180));

  // The exit hook has to reach the callback set above, exactly once.
  context.before_exit();
  EXPECT_EQ(released, 1);
}

TEST(ConfigureUpdater, TheRegisteredUpdatersCommandsAreNotForThePage) {
  auto app = desktop::test::app_with({{"updater", settings()}});
  configure_updater(*app);
  for (const std::string command : {"check", "download", "install", "download_and_install"}) {
    const auto name = "plugin:updater|" + command;
    EXPECT_EQ(desktop::test::invoke_and_wait(*app, {name, "main", true}, json::object()),
              desktop::PluginReply(std::unexpected("Command " + name + " not allowed by ACL")));
  }

  // Under a grant the command runs: here it refuses its argument before any request.
  auto context = desktop::test::context_with({{"updater", settings()}});
  // The authority has to be in the context before `App::create` takes it. The grant covers this
  // one command for the window "main", which the call below names.
  context.authority = desktop::test::grant({"plugin:updater|check"});
  auto granted = desktop::App::create(std::move(context), {});
  configure_updater(*granted);
  EXPECT_EQ(desktop::test::invoke_and_wait(*granted, {"plugin:updater|check", "main", true}, {{"timeout", "soon"}}),
            desktop::PluginReply(std::unexpected("invalid args `timeout` for command `check`")));
}

}  // namespace
}  // namespace launcher::updates
