/*
 * Checks how `Config::from_json` reads the updater's settings and which ones it refuses, then the
 * two endpoint rules that can be called on their own. Settings come either as an object or as an
 * array with fixed positions, and both forms must give equal records. `check_endpoints` works on
 * parsed addresses, whereas `raw_endpoints_pass_address_rule` judges the JSON before any record is
 * read from it.
 */
#include "updater/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace updater {
namespace {

using nlohmann::json;

Config read(const char* text) {
  auto config = Config::from_json(json::parse(text));
  // EXPECT is used because ASSERT needs a function returning void; on failure the default config
  // is returned and the test goes on.
  EXPECT_TRUE(config) << text << ": " << (config ? "" : config.error().display());
  return config.value_or(Config{});
}

TEST(Config, ReadsObjectAndPositionalForms) {
  const auto minimal = read(R"({"pubkey": "x"})");
  Config expected;
  expected.pubkey = "x";
  EXPECT_EQ(minimal, expected);

  // Mixes both spellings of the field names, camel case and hyphenated, and adds the unknown
  // fields "foo" and "bar", which are ignored. The install mode may also be an object whose one
  // key is the variant.
  const auto full = read(R"({"dangerous-insecure-transport-protocol": true, "dangerousAcceptInvalidCerts": true,
      "dangerous-accept-invalid-hostnames": true, "endpoints": ["http://u.example/a", "HTTPS://U.example/b"],
      "pubkey": "key", "require-signed-version": true, "allowDowngrades": true, "foo": {"deep": [1]},
      "windows": {"installer-args": ["/D=x"], "installMode": {"quiet": null}, "bar": 1}})");
  EXPECT_TRUE(full.dangerous_insecure_transport_protocol && full.dangerous_accept_invalid_certs &&
              full.dangerous_accept_invalid_hostnames && full.require_signed_version && full.allow_downgrades);
  ASSERT_EQ(full.endpoints.size(), 2u);
  EXPECT_EQ(full.endpoints[0].href(), "http://u.example/a");
  // Parsing puts the scheme and host in lower case, so the https rule also accepts "HTTPS".
  EXPECT_EQ(full.endpoints[1].href(), "https://u.example/b");
  EXPECT_EQ(full.windows, (WindowsConfig{{"/D=x"}, WindowsUpdateInstallMode::Quiet}));

  // A null section counts as absent, while an empty object gives a section with default values.
  EXPECT_EQ(read(R"({"pubkey": "x", "windows": null})").windows, std::nullopt);
  EXPECT_EQ(read(R"({"pubkey": "x", "windows": {}})").windows, WindowsConfig{});
  EXPECT_EQ(read(R"({"pubkey": "x", "windows": {"installMode": "basicUi"}})").windows->install_mode,
            WindowsUpdateInstallMode::BasicUi);

  EXPECT_EQ(read(R"([false, false, false, [], "x", false, false, null])"), minimal);
  // The `windows` section has a positional form too; with its second element left out, the install
  // mode falls back to Passive.
  EXPECT_EQ(read(R"([false, false, false, [], "x", true, false, [["a"]]])").windows,
            (WindowsConfig{{"a"}, WindowsUpdateInstallMode::Passive}));
  EXPECT_EQ(read(R"([false, false, false, [], "x", true, false, [[], "quiet"]])").windows->install_mode,
            WindowsUpdateInstallMode::Quiet);
}

TEST(Config, RefusesMalformedSettings) {
  // Endpoints may be left out but not be null. Giving a field in both spellings is a duplicate
  // even when the values agree. The outer array must have exactly eight elements, so seven and
  // nine are both refused, and the `windows` array may not have a third.
  const struct {
    const char* text;
    const char* message;  // empty: any reader message
  } cases[] = {
      {R"({})", "missing field `pubkey`"},
      {R"({"pubkey": 1})", ""},
      {R"({"pubkey": "x", "endpoints": null})", ""},
      {R"({"pubkey": "x", "endpoints": [1]})", ""},
      {R"({"pubkey": "x", "endpoints": ["/relative"]})", ""},
      {R"({"pubkey": "x", "allowDowngrades": "true"})", ""},
      {R"({"pubkey": "x", "requireSignedVersion": true, "require-signed-version": true})",
       "duplicate field `requireSignedVersion`"},
      {R"({"pubkey": "x", "allow-downgrades": false, "allowDowngrades": false})", "duplicate field `allowDowngrades`"},
      {R"({"pubkey": "x", "windows": {"installMode": "Quiet"}})",
       "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
      {R"({"pubkey": "x", "windows": {"installMode": "passive", "install-mode": "quiet"}})", ""},
      {R"({"pubkey": "x", "windows": 3})", ""},
      {R"({"pubkey": "x", "windows": [[], "quiet", 1]})", ""},
      {R"({"pubkey": "x", "endpoints": ["http://u.example/"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"([false, false, false, [], "x", false, false])", ""},
      {R"([false, false, false, [], "x", false, false, null, 1])", ""},
      {R"("pubkey")", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    const auto config = Config::from_json(json::parse(c.text));
    ASSERT_FALSE(config) << c.text;
    // Even the http endpoint is reported as Json here, because it is found while the settings are
    // being read.
    EXPECT_EQ(config.error().kind(), ErrorKind::Json) << c.text;
    if (*c.message) {
      EXPECT_EQ(config.error().display(), c.message) << c.text;
    }
  }
}

TEST(Config, InsecureTransportLiftsTheHttpsRule) {
  const auto config = read(R"({"pubkey": "x", "endpoints": ["http://u.example/"],
                               "dangerousInsecureTransportProtocol": true})");
  EXPECT_EQ(config.endpoints.at(0).scheme, "http");
  EXPECT_TRUE(read(R"({"pubkey": "x", "endpoints": []})").endpoints.empty());
  // The same http endpoint that was accepted with the insecure flag is refused once the flag is
  // passed as false. Called directly, the check reports its own kind, InsecureEndpoint, not Json.
  const auto checked = Config::check_endpoints(config.endpoints, false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::InsecureEndpoint);
}

TEST(Config, AddressRuleOnTheRawEndpointList) {
  // Each entry must be an https address without user, password or fragment, and even an empty
  // fragment after "#" is refused. One bad entry, or one that is no string, fails the whole list.
  // A missing list, or a value that is not an array, passes, since this rule judges only list
  // entries.
  const struct {
    const char* entry;
    bool passes;
  } cases[] = {
      {R"({"endpoints": ["https://u.example/latest.json"]})", true},
      {R"({"endpoints": ["https://u.example:8443/latest.json?channel=stable"]})", true},
      {R"({"endpoints": ["http://u.example/latest.json"]})", false},
      {R"({"endpoints": ["https://user@u.example/"]})", false},
      {R"({"endpoints": ["https://:secret@u.example/"]})", false},
      {R"({"endpoints": ["https://u.example/#part"]})", false},
      {R"({"endpoints": ["https://u.example/#"]})", false},
      {R"({"endpoints": ["https://u.example/", 1]})", false},
      {R"({"endpoints": ["not a url"]})", false},
      {R"({"endpoints": "http://u.example/"})", true},  // left to the record reading
      {R"({"pubkey": "x"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_endpoints_pass_address_rule(json::parse(c.entry)), c.passes) << c.entry;
}

}  // namespace
}  // namespace updater
