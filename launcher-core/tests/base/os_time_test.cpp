/*
 * Pins the text that the launcher's time code writes and reads: RFC 3339 timestamps down to the
 * nanosecond, and HTTP dates in whole seconds. Expected values are built from a calendar day plus
 * a time of day, then compared with exact text or with the parsed result. Accepted and refused
 * inputs sit in tables, and the text of a failing row is usually streamed into the message so that
 * it can be found. The HTTP reader is also handed a current time, because a two-digit year names
 * no century.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;
using launcher::os::Timestamp;

namespace {
Timestamp at(sys_days day, seconds time, std::uint32_t nanos = 0) { return {day + time, nanos}; }
constexpr sys_days day_of_2026_12_17 = 2026y / December / 17;
}  // namespace

TEST(Rfc3339, WriterUsesTheFewestExactFractionDigitsAndTheZeroOffset) {
  const seconds time = 11h + 4min + 59s;
  // The fraction is absent or has three, six or nine digits, whichever is the shortest that loses
  // nothing: 250'000'000 ns gives .250 rather than .25, and 1'000 ns needs six digits.
  const struct {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-12-17T11:04:59+00:00"},
      {250'000'000, "2026-12-17T11:04:59.250+00:00"},
      {1'000'000, "2026-12-17T11:04:59.001+00:00"},
      {123'456'000, "2026-12-17T11:04:59.123456+00:00"},
      {1'000, "2026-12-17T11:04:59.000001+00:00"},
      {1, "2026-12-17T11:04:59.000000001+00:00"},
      {999'999'999, "2026-12-17T11:04:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::os::format_rfc3339(at(day_of_2026_12_17, time, c.nanos)), c.text);
  }
  EXPECT_EQ(launcher::os::format_rfc3339(at(1970y / January / 1, 0s)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(launcher::os::format_rfc3339_seconds_z(day_of_2026_12_17 + time), "2026-12-17T11:04:59Z");
}

TEST(Rfc3339, WriterAndReaderRoundTripTheCurrentTime) {
  const Timestamp now = Timestamp::now();
  EXPECT_EQ(launcher::os::parse_rfc3339(launcher::os::format_rfc3339(now)), now);
}

TEST(Rfc3339, ReaderConvertsEveryFormToUtc) {
  const Timestamp noon = at(day_of_2026_12_17, 12h);
  // Offsets are subtracted to reach UTC: 09:30 at -02:30 is 12:00, and 01:00 on the 18th at +13:00
  // is noon on the 17th. Digits past the ninth are accepted without reaching the result, and
  // second 60 becomes the next midnight.
  const struct {
    const char* text;
    Timestamp expected;
  } cases[] = {
      {"2026-12-17T12:00:00Z", noon},
      {"2026-12-17t12:00:00z", noon},
      {"2026-12-17T12:00:00+00:00", noon},
      {"2026-12-17T09:30:00-02:30", noon},
      {"2026-12-18T01:00:00+13:00", noon},
      {"2026-12-17T12:00:00.5Z", at(day_of_2026_12_17, 12h, 500'000'000)},
      {"2026-12-17T12:00:00.1234567891234Z", at(day_of_2026_12_17, 12h, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(2017y / January / 1, 0s)},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0s)},
      {"9999-12-31T23:59:59Z", at(9999y / December / 31, 23h + 59min + 59s)},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::os::parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Rfc3339, ReaderRefusesWhatIsNotADateTime) {
  for (const char* text :
       {"", "2026-12-17", "2026-12-17T12:00:00", "2026-12-17 12:00:00Z", "2026-12-17T12:00Z", "2026-12-17T12:00:00.Z",
        "2026-12-17T12:00:00+0000", "2026-12-17T12:00:00+24:00", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2026-12-17T24:00:00Z", "2026-12-17T12:60:00Z", "2026-12-17T12:00:61Z", "2026-12-17T12:00:00Z ",
        "+2026-12-17T12:00:00Z", "2026-12-1aT12:00:00Z"}) {
    EXPECT_EQ(launcher::os::parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(HttpDate, ReadsTheThreeForms) {
  const sys_seconds expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  const sys_seconds now = sys_days{2026y / December / 17};
  // The third form pads a one-digit day with a second space. Year 94 must become 1994, as 2094
  // lies 68 years after `now`.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(launcher::os::parse_http_date(text, now), expected) << text;
  }
  EXPECT_EQ(launcher::os::parse_http_date("Thu, 17 Dec 2026 00:00:00 GMT", now), now);
  EXPECT_EQ(launcher::os::parse_http_date("Thu Dec 17 00:00:00 2026", now), now);
}

TEST(HttpDate, TwoDigitYearsNeverLieMoreThanFiftyYearsAhead) {
  const sys_seconds now = sys_days{2026y / December / 17};
  // 2076 is within fifty years of `now`, but 2077-01-01 is fifty years and fifteen days ahead, so
  // 77 falls back to 1977. The weekday need not fit the date: 1 January 1977 was a Saturday.
  const struct {
    const char* text;
    int year;
  } cases[] = {
      {"Monday, 01-Jan-76 00:00:00 GMT", 2076},
      {"Friday, 01-Jan-77 00:00:00 GMT", 1977},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 2000},
  };
  for (const auto& c : cases) {
    const auto parsed = launcher::os::parse_http_date(c.text, now);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(static_cast<int>(year_month_day{floor<days>(*parsed)}.year()), c.year) << c.text;
  }
}

TEST(HttpDate, RefusesOtherText) {
  for (const char* text :
       {"", "Sun", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT", "sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun Nov 6 08:49:37 1994", "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "10", "2026-12-17T12:00:00Z"}) {
    EXPECT_EQ(launcher::os::parse_http_date(text), std::nullopt) << text;
  }
}
