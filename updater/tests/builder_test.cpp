/*
 * Checks what `UpdaterBuilder` puts into a built updater: its defaults, the effect of its setters
 * and the rules for headers. The builder tests start from the `builder` helper, chain setters on
 * it and read the result back through `context()` and the updater's accessors. The last test
 * covers `configure_update_client`, which works on a `ClientConfig` alone. No server is started
 * here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "updater/updater.hpp"

namespace updater {
namespace {

// The result is dereferenced unchecked, so the text must hold settings that `Config::from_json`
// accepts.
Config settings(const char* text) { return *Config::from_json(nlohmann::json::parse(text)); }

UpdaterBuilder builder(const char* text = R"({"pubkey": "k", "endpoints": ["https://u.example/latest.json"]})") {
  return UpdaterBuilder({"Launcher", *Version::parse("1.0.12")}, settings(text));
}

TEST(UpdaterBuilder, DefaultsOfABuiltUpdater) {
  const auto updater = *builder().build();
  const auto& context = updater.context();
  // The release limit is 1 MiB (1024 * 1024) and the package limit 256 MiB.
  EXPECT_EQ(context.release_limit, 1'048'576u);
  EXPECT_EQ(context.package_limit, 268'435'456u);
  EXPECT_TRUE(context.relaunch_after_install);
  EXPECT_EQ(context.proxy, std::nullopt);
  EXPECT_FALSE(context.no_proxy);
  EXPECT_EQ(context.request_timeout, std::nullopt);
  EXPECT_TRUE(context.headers.empty());
  EXPECT_EQ(context.app_name, "Launcher");
  // The link names the running test program, so the expected folder does not depend on the working
  // directory. It needs Linux's /proc.
  EXPECT_EQ(context.extract_dir, std::filesystem::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(updater.target(), std::nullopt);
  EXPECT_EQ(updater.arch(), "x86_64");
  EXPECT_EQ(updater.current_version().to_string(), "1.0.12");
  EXPECT_EQ(updater.endpoints().at(0).href(), "https://u.example/latest.json");
  EXPECT_FALSE(updater.has_version_rule());
}

// Settings without endpoints are still read successfully; the refusal comes only from `build()`.
TEST(UpdaterBuilder, NoEndpointsIsRefusedAtBuild) {
  const auto built = builder(R"({"pubkey": "x"})").build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "Updater does not have any endpoints set.");
}

// The key starts as "old" to show replacement, and process arguments are added in two calls to
// show that they accumulate in order.
TEST(UpdaterBuilder, SettersChangeTheRecord) {
  auto proxy = *launcher::url::parse("http://proxy.example:3128/");
  const auto updater = *builder(R"({"pubkey": "old", "endpoints": ["https://u.example/"],
                                    "windows": {"installerArgs": ["/D=C:\\Jogos"]}})")
                            .set_public_key("new")
                            .set_target_override("linux-aarch64")
                            .set_request_timeout(std::chrono::seconds(30))
                            .set_proxy_url(proxy)
                            .add_process_arguments({"launcher"})
                            .add_process_arguments({"--flag", "x"})
                            .set_size_limits(10, 20)
                            .allow_any_version_change()
                            .build();
  const auto& context = updater.context();
  EXPECT_EQ(context.settings.pubkey, "new");
  EXPECT_EQ(updater.target(), "linux-aarch64");
  EXPECT_EQ(context.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(context.proxy, proxy);
  // These come from the `windows` section of the settings; no setter touches them.
  EXPECT_EQ(context.installer_args, std::vector<std::string>{"/D=C:\\Jogos"});
  EXPECT_EQ(context.process_args, (std::vector<std::string>{"launcher", "--flag", "x"}));
  // Two different values would reveal limits passed in the wrong order.
  EXPECT_EQ(std::tie(context.release_limit, context.package_limit), std::make_tuple(10u, 20u));
  // `allow_any_version_change` shows up as a version rule; the default updater above has none.
  EXPECT_TRUE(updater.has_version_rule());
}

TEST(UpdaterBuilder, HeadersReplaceByNameWithoutRegardToCase) {
  auto first = builder().set_header("X-Channel", "beta");
  ASSERT_TRUE(first);
  // `set_header` can fail and returns an outcome, so the builder has to be taken out of it before
  // the chain goes on.
  auto second = std::move(*first).set_header("x-channel", "stable");
  ASSERT_TRUE(second);
  // The later call replaces the name's spelling along with the value.
  EXPECT_EQ((*std::move(*second).build()).context().headers, (Headers{{"x-channel", "stable"}}));

  // Two entries share a name here, and `remove_all_headers` must clear both.
  const auto cleared = *builder().replace_headers({{"A", "1"}, {"A", "2"}}).remove_all_headers().build();
  EXPECT_TRUE(cleared.context().headers.empty());

  const struct {
    const char* name;
    const char* value;
    const char* message;
  } refused[] = {
      {"", "v", "invalid HTTP header name"},
      {"Bad Name", "v", "invalid HTTP header name"},
      {"X-A:", "v", "invalid HTTP header name"},
      {"X-A", "line\nbreak", "failed to parse header value"},
      {"X-A", "del\x7f", "failed to parse header value"},
  };
  // Each row has one bad half, so the message tells whether the name or the value was refused.
  for (const auto& c : refused) {
    const auto result = builder().set_header(c.name, c.value);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpBuild);
    EXPECT_EQ(result.error().display(), c.message);
  }
  // A tab and the non-ASCII bytes of "é" are allowed in a value, unlike the line break and DEL
  // above.
  EXPECT_TRUE(builder().set_header("X-A", "tab\tand é"));
}

TEST(UpdaterBuilder, ApplicationClientSettings) {
  ClientConfig given;
  given.user_agent = "agent";
  // Deliberately unlike the 180 seconds expected below: the function keeps the given user agent
  // but overrides the given total timeout.
  given.total_timeout = std::chrono::seconds(1);
  const auto config = configure_update_client(given);
  EXPECT_EQ(config.user_agent, "agent");
  EXPECT_FALSE(config.follow_redirects);
  EXPECT_TRUE(config.https_only);
  EXPECT_EQ(config.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(config.read_timeout, std::chrono::seconds(15));
  EXPECT_EQ(config.total_timeout, std::chrono::seconds(180));
}

}  // namespace
}  // namespace updater
