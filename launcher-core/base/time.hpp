#pragma once
// Time as text: the one RFC 3339 writer of the system, its reader, and the HTTP date reader.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::os {

// An instant in UTC to the nanosecond, over the years 0000 to 9999 that RFC 3339 text can hold
// (wider than a 64-bit count of nanoseconds, which ends in 2262).
struct Timestamp {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanoseconds = 0;  // below one second

  static Timestamp now();
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// "2026-12-17T11:04:59.250+00:00": UTC, offset +00:00 (never "Z"), and 0, 3, 6 or 9 fraction
// digits, the fewest that show the instant exactly.
std::string format_rfc3339(Timestamp time);
std::string now_rfc3339();

// "2026-12-17T11:04:59Z": whole seconds with the suffix "Z", for the places that name this form.
std::string format_rfc3339_seconds_z(std::chrono::sys_seconds time);

// Any RFC 3339 date-time ("T" or "t", "Z", "z" or a numeric offset, any number of fraction digits,
// a leap second 60), converted to UTC. Fraction digits past the ninth are cut off. None when the
// text is not one.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// The three HTTP date forms: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"). A two-digit
// year that would lie more than 50 years after `now` is taken from the century before.
std::optional<std::chrono::sys_seconds> parse_http_date(
    std::string_view text,
    std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

}  // namespace launcher::os
