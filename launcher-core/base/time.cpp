/*
 * Converts between instants and their RFC 3339 and HTTP texts. The readers share one pattern: a
 * `Scanner` walks the text and remembers a mismatch instead of stopping, the fields gather in a
 * `Civil`, and finish() accepts them only if nothing failed and no text is left over. The writers
 * go through format_rfc3339(), which works on UTC whole seconds plus a separate count of
 * nanoseconds.
 */
#include "base/time.hpp"

#include <array>
#include <cstdio>

namespace launcher::os {
namespace {

using namespace std::chrono;

// Reads fixed-width fields left to right; any mismatch leaves `ok` false for good.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // After any failure the result is 0, so callers can go on computing with it; `ok_` keeps the
  // failure for finish() to see.
  int digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = next();
      if (c < '0' || c > '9') ok_ = false;
      value = value * 10 + (c - '0');
    }
    return ok_ ? value : 0;
  }
  void literal(std::string_view expected) {
    for (const char c : expected) {
      if (next() != c) ok_ = false;
    }
  }
  // Index of the name that starts here among `names`.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      // `position_` never passes the end of the text, because next() stops there; substr() would
      // throw beyond it.
      if (text_.substr(position_, names[i].size()) == names[i]) {
        position_ += names[i].size();
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }
  // Reading past the end counts as a mismatch, which is how a text that is too short gets refused.
  char next() { return position_ < text_.size() ? text_[position_++] : (ok_ = false, '\0'); }
  bool at_end() const { return position_ == text_.size(); }
  bool ok() const { return ok_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> day_names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_day_names = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                            "Friday", "Saturday", "Sunday"};

struct Civil {
  int year, month, day, hour, minute, second;
};

// Seconds since the epoch, or none for a day that the month does not have or a time of day out
// of range. A second of 60 (a leap second) is the first second of the next minute.
std::optional<sys_seconds> to_seconds(const Civil& c) {
  const year_month_day date{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  if (!date.ok() || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  // Plain addition carries a leap second over: 23:59:60 becomes 00:00:00 of the next day.
  return sys_days{date} + hours{c.hour} + minutes{c.minute} + seconds{c.second};
}

void read_clock(Scanner& in, Civil& c) {
  c.hour = in.digits(2);
  in.literal(":");
  c.minute = in.digits(2);
  in.literal(":");
  c.second = in.digits(2);
}

// Must come after the last field has been read, since text left over is a failure too.
std::optional<sys_seconds> finish(const Scanner& in, const Civil& c) {
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return to_seconds(c);
}

std::optional<sys_seconds> imf_fixdate(std::string_view text) {
  Scanner in(text);
  Civil c{};
  // The weekday must be a known name, but it is not compared with the date.
  in.name(day_names);
  in.literal(", ");
  c.day = in.digits(2);
  in.literal(" ");
  c.month = in.name(month_names) + 1;
  in.literal(" ");
  c.year = in.digits(4);
  in.literal(" ");
  read_clock(in, c);
  in.literal(" GMT");
  return finish(in, c);
}

std::optional<sys_seconds> rfc850_date(std::string_view text, sys_seconds now) {
  Scanner in(text);
  Civil c{};
  in.name(long_day_names);
  in.literal(", ");
  c.day = in.digits(2);
  in.literal("-");
  c.month = in.name(month_names) + 1;
  in.literal("-");
  const int two_digits = in.digits(2);
  in.literal(" ");
  read_clock(in, c);
  in.literal(" GMT");
  const int this_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
  // With `now` in 2026, "94" first becomes 2094, which lies after 2076 and so turns into 1994;
  // "76" stays 2076.
  c.year = this_year - this_year % 100 + two_digits;
  if (c.year > this_year + 50) c.year -= 100;
  return finish(in, c);
}

std::optional<sys_seconds> asctime_date(std::string_view text) {
  Scanner in(text);
  Civil c{};
  in.name(day_names);
  in.literal(" ");
  c.month = in.name(month_names) + 1;
  in.literal(" ");
  // A day below ten is padded with a space instead of a zero, as in "Nov  6", so only one digit
  // follows.
  if (in.peek() == ' ') {
    in.next();
    c.day = in.digits(1);
  } else {
    c.day = in.digits(2);
  }
  in.literal(" ");
  read_clock(in, c);
  in.literal(" ");
  c.year = in.digits(4);
  return finish(in, c);
}

}  // namespace

Timestamp Timestamp::now() {
  const auto nanos = time_point_cast<std::chrono::nanoseconds>(system_clock::now());
  // Rounding down, not toward zero, keeps the remainder between 0 and 999,999,999 even for a clock
  // set before 1970.
  const auto whole = floor<std::chrono::seconds>(nanos);
  return {whole, static_cast<std::uint32_t>((nanos - whole).count())};
}

std::string format_rfc3339(Timestamp time) {
  // Rounding down to the day keeps the time of day positive for instants before 1970.
  const auto day_start = floor<days>(time.seconds);
  const year_month_day date{day_start};
  const hh_mm_ss clock{time.seconds - day_start};
  char fraction[16] = "";
  std::uint32_t nanos = time.nanoseconds;
  // Tried from the coarsest unit to the finest: 250,000,000 gives ".250" and 1,500,000 gives
  // ".001500". Zero leaves the fraction empty.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    std::snprintf(fraction, sizeof fraction, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    std::snprintf(fraction, sizeof fraction, ".%06u", nanos / 1'000);
  } else if (nanos != 0) {
    std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
  }
  char text[64];
  // Texts of this form sort in time order although the fraction varies in length: "+" comes before
  // "." and before the digits, so "59+00:00" precedes "59.250+00:00". A "Z" in its place would
  // sort after them. Session history relies on this order.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld%s+00:00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()), fraction);
  return text;
}

std::string now_rfc3339() { return format_rfc3339(Timestamp::now()); }

std::string format_rfc3339_seconds_z(sys_seconds time) {
  std::string text = format_rfc3339({time, 0});
  // With zero nanoseconds there is no fraction, and the last six characters are "+00:00".
  text.replace(text.size() - 6, 6, "Z");
  return text;
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  Scanner in(text);
  Civil c{};
  c.year = in.digits(4);
  in.literal("-");
  c.month = in.digits(2);
  in.literal("-");
  c.day = in.digits(2);
  const char separator = in.next();
  if (separator != 'T' && separator != 't') return std::nullopt;
  read_clock(in, c);

  std::uint32_t nanos = 0;
  if (in.peek() == '.') {
    in.next();
    int count = 0;
    for (; in.peek() >= '0' && in.peek() <= '9'; ++count) {
      const int digit = in.next() - '0';
      // Later digits are still consumed but not added, which also keeps the value within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(digit);
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" gives 25, then seven more zeros make it
    // 250,000,000.
    for (; count < 9; ++count) nanos *= 10;
  }

  seconds offset{0};
  const char zone = in.next();
  if (zone == '+' || zone == '-') {
    const int offset_hours = in.digits(2);
    in.literal(":");
    const int offset_minutes = in.digits(2);
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    offset = hours{offset_hours} + minutes{offset_minutes};
    if (zone == '-') offset = -offset;
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  // Called only after the zone has been read, so that anything behind the zone is refused.
  const auto local = finish(in, c);
  if (!local) return std::nullopt;
  // The text holds local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return Timestamp{*local - offset, nanos};
}

std::optional<sys_seconds> parse_http_date(std::string_view text, sys_seconds now) {
  // The forms differ at the fourth character: "," (IMF-fixdate), " " (asctime), a letter (RFC 850).
  if (text.size() < 4) return std::nullopt;
  // This character only picks the reader, which then checks the whole text itself.
  if (text[3] == ',') return imf_fixdate(text);
  if (text[3] == ' ') return asctime_date(text);
  return rfc850_date(text, now);
}

}  // namespace launcher::os
