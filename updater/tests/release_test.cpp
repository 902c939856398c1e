/*
 * Checks how release manifests are read, which entry is chosen for a package kind, and how a
 * marker string gives that kind. Manifests are written as JSON text and go through `read` into a
 * `RemoteRelease`; the selection tests pass that release, with an updater from
 * `updater_with_target`, to `select_release_platform`. The tests run no check and no download, so
 * the URLs in them are only parsed and compared.
 */
#include "updater/release.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "updater/updater.hpp"

namespace updater {
namespace {

using nlohmann::json;

// `json::parse` throws on text that is not JSON, so a case has to be well-formed JSON; what comes
// back as an error is the manifest reader's judgement of its content.
Outcome<RemoteRelease> read(const std::string& text) { return RemoteRelease::deserialize(json::parse(text)); }

const std::string entry = R"({"url": "https://u.example/setup.exe", "signature": "c2ln"})";

TEST(ReleaseManifest, ReadsBothShapes) {
  // The leading `v` is dropped from the version, a null `platforms` counts as absent, and the
  // unknown `extra` field is ignored. With no platforms, the top-level URL answers for whatever
  // key is asked.
  const auto dynamic = read(R"({"version": "v1.0.13", "notes": "Notas", "pub_date": "2026-05-01T12:00:00Z",
      "platforms": null, "url": "https://u.example/a.exe", "signature": "c2ln", "extra": [1]})");
  ASSERT_TRUE(dynamic) << dynamic.error().display();
  EXPECT_EQ(dynamic->version.to_string(), "1.0.13");
  EXPECT_EQ(dynamic->notes, "Notas");
  EXPECT_EQ(dynamic->pub_date, "2026-05-01T12:00:00Z");
  ASSERT_TRUE(std::holds_alternative<DynamicRelease>(dynamic->data));
  EXPECT_EQ(dynamic->url_for("anything")->href(), "https://u.example/a.exe");

  // `name` is accepted in place of `version`, and the pre-release and build parts are kept.
  // Unknown fields inside a platform entry are ignored too.
  const auto per_platform = read(R"({"name": "1.0.13-beta.1+7", "platforms": {"windows-x86_64": )" + entry +
                                 R"(, "linux-x86_64": {"url": "https://u.example/l", "signature": "s", "x": 1}}})");
  ASSERT_TRUE(per_platform) << per_platform.error().display();
  EXPECT_EQ(per_platform->version.to_string(), "1.0.13-beta.1+7");
  EXPECT_EQ(per_platform->notes, std::nullopt);
  EXPECT_EQ(per_platform->signature_for("windows-x86_64"), "c2ln");
  // Platform keys are compared with their case, so a capital W is a different key.
  EXPECT_EQ(per_platform->url_for("Windows-x86_64").error(), UpdaterError::platform_not_found("Windows-x86_64"));

  // An empty object is still a `platforms` value: it decides for the per-platform shape even
  // though a top-level URL and signature are present.
  const auto empty_platforms =
      read(R"({"version": "1.0.13", "platforms": {}, "url": "https://u.example/a", "signature": "s"})");
  ASSERT_TRUE(empty_platforms);
  EXPECT_TRUE(std::get<StaticRelease>(empty_platforms->data).platforms.empty());

  // A manifest may also be an array of six values in the order version, notes, date, platforms,
  // URL, signature, and a platform entry an array of URL and signature. Several leading `v`
  // characters are dropped, and a date may have fractions of a second and an offset.
  const auto positional = read(R"(["vvv1.0.13", null, "2026-05-01T12:00:00.5+03:00", {"windows-x86_64": [
      "https://u.example/a", "s"]}, null, null])");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->version.to_string(), "1.0.13");
  EXPECT_EQ(positional->signature_for("windows-x86_64"), "s");
}

// `name` and `version` fill the same field, so giving both is a duplicate. Only a lower-case `v`
// is dropped, and a version needs its three numbers. A date needs a time and an offset and must
// exist in the calendar, which rules out 30 February. The array form must have exactly six values:
// five and seven are both refused.
TEST(ReleaseManifest, RefusesWhatIsNotAManifest) {
  const struct {
    std::string text;
    std::string message;  // empty: any reader message
  } cases[] = {
      {R"({"notes": "x"})", "missing field `version`"},
      {R"({"version": "1.0.13", "name": "1.0.13", "url": "https://u.example/", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "V1.0.13", "url": "https://u.example/", "signature": "s"})", ""},
      {R"({"version": "1.0", "url": "https://u.example/", "signature": "s"})", ""},
      {R"({"version": 1, "url": "https://u.example/", "signature": "s"})", ""},
      {R"({"version": "1.0.13", "notes": 5, "url": "https://u.example/", "signature": "s"})", ""},
      {R"({"version": "1.0.13", "url": "/relative", "signature": "s"})", ""},
      {R"({"version": "1.0.13", "signature": "s"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.13", "url": "https://u.example/"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.13", "platforms": {"windows-x86_64": {"url": "https://u.example/"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.13", "platforms": {"windows-x86_64": ["https://u.example/"]}})", ""},
      {R"({"version": "1.0.13", "platforms": [], "url": "https://u.example/", "signature": "s"})", ""},
      {R"({"version": "1.0.13", "pub_date": "2026-05-01", "url": "https://u.example/", "signature": "s"})", ""},
      {R"({"version": "1.0.13", "pub_date": "2026-02-30T00:00:00Z", "url": "https://u.example/", "signature": "s"})",
       ""},
      {R"({"version": "1.0.13", "pub_date": "2026-05-01T12:00:00", "url": "https://u.example/", "signature": "s"})",
       ""},
      {R"({"ok": true})", "missing field `version`"},
      {R"(["1.0.13", null, null, null, "https://u.example/"])", ""},
      {R"(["1.0.13", null, null, null, "https://u.example/", "s", null])", ""},
      {R"("1.0.13")", ""},
  };
  for (const auto& c : cases) {
    const auto release = read(c.text);
    // Stops the test here, because the lines below read an error that a successful result does not
    // have.
    ASSERT_FALSE(release) << c.text;
    EXPECT_EQ(release.error().kind(), ErrorKind::Json) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(release.error().display(), c.message) << c.text;
    }
  }
  // Only the start of this message is compared; the rest carries the date parser's own words.
  const auto bad_date =
      read(R"({"version": "1.0.13", "pub_date": "2026-05-01", "url": "https://u.example/", "signature": "s"})");
  EXPECT_TRUE(bad_date.error().display().starts_with("invalid value for `pub_date`: "));
}

// Builds an updater for an installed version 1.0.12. An override is set only when one is given, so
// nullopt leaves the updater to work out its platform keys itself.
Updater updater_with_target(std::optional<std::string> target) {
  auto config = *Config::from_json(json::parse(R"({"pubkey": "k", "endpoints": ["https://u.example/"]})"));
  auto builder = UpdaterBuilder({"Launcher", *Version::parse("1.0.12")}, config);
  // The setter is called on an rvalue, so the builder is moved in and its result assigned back.
  if (target) builder = std::move(builder).set_target_override(*target);
  return *std::move(builder).build();
}

// For an Nsis package `windows-x86_64-nsis` is tried first, then `windows-x86_64`; for kind None
// only the plain key applies, even if an nsis entry is there. An entry for another kind, such as
// `-msi`, is not used as a fallback, and neither is a key in different case.
TEST(ReleaseManifest, SelectsThisBuildsPlatform) {
  const auto updater = updater_with_target(std::nullopt);
  const auto nsis_entry = R"({"url": "https://u.example/nsis.exe", "signature": "n"})";
  const auto plain_entry = R"({"url": "https://u.example/plain.exe", "signature": "p"})";
  const struct {
    std::string platforms;
    PackageKind kind;
    std::string url;  // empty: PlatformsNotFound
  } cases[] = {
      {std::string(R"({"windows-x86_64-nsis": )") + nsis_entry + R"(, "windows-x86_64": )" + plain_entry + "}",
       PackageKind::Nsis, "https://u.example/nsis.exe"},
      {std::string(R"({"windows-x86_64": )") + plain_entry + "}", PackageKind::Nsis, "https://u.example/plain.exe"},
      {std::string(R"({"windows-x86_64-nsis": )") + nsis_entry + R"(, "windows-x86_64": )" + plain_entry + "}",
       PackageKind::None, "https://u.example/plain.exe"},
      {std::string(R"({"windows-x86_64-msi": )") + nsis_entry + "}", PackageKind::Nsis, ""},
      {std::string(R"({"Windows-x86_64": )") + nsis_entry + "}", PackageKind::Nsis, ""},
  };
  for (const auto& c : cases) {
    const auto release = read(R"({"version": "1.0.13", "platforms": )" + c.platforms + "}");
    ASSERT_TRUE(release) << c.platforms;
    const auto chosen = select_release_platform(updater, *release, c.kind);
    if (c.url.empty()) {
      EXPECT_EQ(chosen.error().kind(), ErrorKind::PlatformsNotFound) << c.platforms;
    } else {
      EXPECT_EQ(chosen->url.href(), c.url) << c.platforms;
    }
  }
  // The per-platform shape does not fall back to the top-level URL. The message lists the keys in
  // the order they were tried.
  const auto empty = read(R"({"version": "1.0.13", "platforms": {}, "url": "https://u.example/a", "signature": "s"})");
  EXPECT_EQ(select_release_platform(updater, *empty, PackageKind::Nsis).error().display(),
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");
  // Without `platforms` there is nothing to select, so the top-level entry is taken.
  const auto dynamic = read(R"({"version": "1.0.13", "url": "https://u.example/a", "signature": "s"})");
  EXPECT_EQ(select_release_platform(updater, *dynamic, PackageKind::Nsis)->signature, "s");
}

// An override replaces the whole search: no package suffix is added and the build's own
// `windows-x86_64` entry is not considered. The error therefore names the one missing key and is
// not the one that lists fallbacks.
TEST(ReleaseManifest, TargetOverrideIsTheOnlyKey) {
  const auto updater = updater_with_target("linux-aarch64");
  const auto release = read(R"({"version": "1.0.13", "platforms": {"windows-x86_64": )" + entry + "}}");
  EXPECT_EQ(select_release_platform(updater, *release, PackageKind::Nsis).error(),
            UpdaterError::platform_not_found("linux-aarch64"));
}

TEST(PackageKind, ReadFromTheMarker) {
  // The marker built into this test program gives Nsis.
  EXPECT_EQ(current_package_kind(), PackageKind::Nsis);
  const struct {
    std::string marker;
    PackageKind kind;
  } cases[] = {
      {"__LAUNCHER_BUNDLE_KIND__DEB", PackageKind::Deb},      {"__LAUNCHER_BUNDLE_KIND__RPM", PackageKind::Rpm},
      {"__LAUNCHER_BUNDLE_KIND__APP", PackageKind::AppImage}, {"__LAUNCHER_BUNDLE_KIND__MSI", PackageKind::Msi},
      {"__LAUNCHER_BUNDLE_KIND__NSS", PackageKind::Nsis},     {"__LAUNCHER_BUNDLE_KIND__XYZ", PackageKind::None},
      {"_LAUNCHER_BUNDLE_KIND__NSS", PackageKind::None},
  };
  // The last three letters decide the kind, and unknown ones give None. The text before them must
  // match in full: with one leading underscore missing, even `NSS` gives None.
  for (const auto& c : cases) EXPECT_EQ(package_kind_from_marker(c.marker), c.kind) << c.marker;
  EXPECT_EQ(package_kind_name(PackageKind::Nsis), "nsis");
  EXPECT_EQ(package_kind_name(PackageKind::None), "unknown");
}

}  // namespace
}  // namespace updater
