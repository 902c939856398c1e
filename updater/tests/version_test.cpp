/*
 * Checks Version parsing, its total order and the two update rules built on it. Texts go through
 * v, which records a test failure if parsing fails. The order tests matter to the update rules as
 * well, because build metadata takes part in comparison here, unlike in Semantic Versioning
 * precedence.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

#include "updater/updater.hpp"

namespace updater {
namespace {

Version v(std::string_view text) {
  auto version = Version::parse(text);
  // A non-fatal check: after a failure the helper returns a default Version and the calling test
  // carries on.
  EXPECT_TRUE(version) << text << ": " << version.error();
  return version.value_or(Version{});
}

TEST(Version, ParsesAndWritesSemanticVersions) {
  // The largest major number is 2^64 - 1; one more is refused in the next test. Leading zeros are
  // kept in build metadata, as in "001", but refused in a pre-release such as "1.0.0-01".
  for (const auto* text :
       {"1.0.12", "0.0.0", "1.0.13-beta.1", "1.0.12+7", "1.0.0-alpha-1+build.001.x", "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  const auto full = v("2.3.4-rc.1+exp.sha.5114f85");
  EXPECT_EQ(std::tie(full.major, full.minor, full.patch), std::make_tuple(2u, 3u, 4u));
  EXPECT_EQ(full.pre_release, "rc.1");
  EXPECT_EQ(full.build, "exp.sha.5114f85");
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  for (const auto* text : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b", "V1.0.0",
                           "v1.0.0", "1.0.13 ", " 1.0.13", "1.0.x", "18446744073709551616.0.0", "1.0.0-é"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
}

// Build metadata decides only once the rest is equal, so beta.1+z stays below beta.2. Numeric
// parts compare by value, 2 before 10, and rank below text. When values tie, more leading zeros
// rank higher, so 7 comes before 007. Text follows ASCII, which puts "B" before "a".
TEST(Version, OrdersAsTheUpdateRulesCompare) {
  // Each pair: lower, higher.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.0.11", "1.0.12"},
      {"1.0.12", "1.1.0"},
      {"1.9.9", "2.0.0"},
      {"1.0.12-beta", "1.0.12"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.12", "1.0.12+build.1"},
      {"1.0.12+2", "1.0.12+10"},
      {"1.0.12+10", "1.0.12+a"},
      {"1.0.12+7", "1.0.12+007"},
      {"1.0.12+a", "1.0.12+a.1"},
      {"1.0.12+B", "1.0.12+a"},
      {"1.0.13-beta.1+z", "1.0.13-beta.2"},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_LT(v(low), v(high)) << low << " < " << high;
    EXPECT_GT(v(high), v(low)) << high << " > " << low;
  }
  EXPECT_EQ(v("1.0.12+7") <=> v("1.0.12+7"), std::strong_ordering::equal);
}

TEST(VersionRules, NewerOnlyAndAnyOtherVersion) {
  const auto release = [](const char* text) { return RemoteRelease{v(text), {}, {}, StaticRelease{}}; };
  // Only an identical version fails both rules. A downgrade such as 1.0.12 to 1.0.11 passes
  // any_other_version alone, and adding +build.1 counts as newer.
  const struct {
    const char* current;
    const char* release;
    bool newer;
    bool other;
  } cases[] = {
      {"1.0.12", "1.1.0", true, true},          {"1.0.12", "1.0.12", false, false},
      {"1.0.12-beta", "1.0.12", true, true},    {"1.0.12", "1.0.11", false, true},
      {"1.0.12", "1.0.13-beta.1", true, true},  {"1.0.12", "1.0.12-rc.1", false, true},
      {"1.0.12", "1.0.12+build.1", true, true}, {"1.0.12+build.1", "1.0.12", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newer_version_only(v(c.current), release(c.release)), c.newer) << c.current << " -> " << c.release;
    EXPECT_EQ(any_other_version(v(c.current), release(c.release)), c.other) << c.current << " -> " << c.release;
  }
}

}  // namespace
}  // namespace updater
