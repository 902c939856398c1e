/*
 * Checks the values that the generated context carries: the window, the security policies, the
 * updater settings and the package identity. The tests share one context built without assets,
 * since none of them serves a page. The updater settings are tested in two ways: plugin_settings
 * is called directly with fixed arguments, and the context is read for what this build was
 * configured with.
 */
#include "app_context/context.hpp"

#include <gtest/gtest.h>

#include "generated.hpp"
#include "plugin_settings.hpp"

namespace app_context {
namespace {

// Built on the first call and kept until the program ends, so the references that tests take into
// it stay valid.
const Context& context() {
  static const Context built = generated_context(EmbeddedAssets({}, {}, {}));
  return built;
}

// Neighbouring separators give an empty part, and an empty text gives one empty part rather than
// none.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto end = text.find(separator, start);
    // For the last part end is npos, and the very large count is cut by substr to the rest of the
    // text. With "a; b" the parts are "a" and then "b".
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + separator.size();
  }
}

TEST(AppConfig, OneMainWindow) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowConfig& main = windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Launcher");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1440.0, 900.0));
  EXPECT_EQ(main.min_width, 960.0);
  EXPECT_EQ(main.min_height, 640.0);
  EXPECT_EQ(main.max_width, std::nullopt);
  EXPECT_EQ(main.x, std::nullopt);
  EXPECT_FALSE(main.center);
  EXPECT_FALSE(main.fullscreen);
  EXPECT_TRUE(main.create && main.resizable && main.decorations && main.visible);
  EXPECT_EQ(main.background_color, (Color{0x30, 0x30, 0x2E, 255}));
}

TEST(AppConfig, PoliciesHaveTheNineDirectivesInOrder) {
  const std::vector<std::string> names{"default-src", "script-src", "style-src", "img-src", "font-src",
                                       "connect-src", "object-src", "frame-src", "base-uri"};
  const auto& config = context().config;
  for (const auto* policy : {&config.content_security_policy, &config.development_content_security_policy}) {
    ASSERT_TRUE(policy->has_value());
    std::vector<std::string> found;
    // The name ends at the first space. A directive without a value has no space, and substr then
    // keeps it whole.
    for (const auto& directive : split(**policy, "; ")) found.push_back(directive.substr(0, directive.find(' ')));
    EXPECT_EQ(found, names) << **policy;
  }
  // Only the development policy lets images come from the development server on the loopback address.
  EXPECT_EQ(split(*config.content_security_policy, "; ")[3], "img-src 'self' data: https:");
  EXPECT_EQ(split(*config.development_content_security_policy, "; ")[3],
            "img-src 'self' data: https: http://127.0.0.1:*");
  EXPECT_EQ(config.capabilities, std::vector<std::string>{"default"});
}

// Compares the dumped text, which works because nlohmann::json keeps object keys sorted: the order
// is alphabetical, not that of insertion. A new setting therefore has to be put at its sorted
// place in the expected text.
TEST(AppConfig, PluginSettingsHoldOnlyTheUpdater) {
  auto settings = plugin_settings("https://updates.example/latest.json", "a2V5");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings.at("updater").dump(),
            R"({"allowDowngrades":false,"endpoints":["https://updates.example/latest.json"],)"
            R"("pubkey":"a2V5","requireSignedVersion":true})");
  // Without an endpoint the build has no update channel at all.
  EXPECT_TRUE(plugin_settings("", "a2V5").empty());
}

TEST(AppConfig, BuildSettingsGiveTheUpdaterItsChannel) {
  // A build without an endpoint has no updater entry, and at() would throw, so this check has to
  // come before the lookup.
  if (generated::updater_endpoint.empty()) GTEST_SKIP() << "built without an update channel";
  const auto& updater = context().config.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/latest.json"));
  EXPECT_FALSE(updater["pubkey"].get<std::string>().empty());
  EXPECT_EQ(context().config.plugins.size(), 1u);
}

// The version appears both as a parsed value in the package and as text in the configuration. Both
// are compared with the same number, so a release that changes one of them alone fails here.
TEST(PackageIdentity, RunningVersionAndPackageName) {
  const auto& package = context().package;
  EXPECT_EQ(package.version, updater::Version::parse("1.0.12"));
  EXPECT_EQ(package.version.to_string(), "1.0.12");
  EXPECT_EQ(context().config.version, "1.0.12");
  EXPECT_EQ(package.name, "Launcher");
  EXPECT_EQ(package.package_name, "launcher-desktop");
  EXPECT_EQ(context().config.identifier, "br.com.korvane.launcher");
}

}  // namespace
}  // namespace app_context
