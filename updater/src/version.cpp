/*
 * Parses, prints and orders semantic versions. `Version::parse` peels the text from the right,
 * build metadata first and then the pre-release, and splits what is left into three numbers; the
 * first error found ends the parse and is returned as text. The comparison weighs the same parts
 * in turn: numbers, pre-release, then build metadata, which takes part in the order here. Both
 * sides share `split_dots` and `is_digits`, so they agree on what an identifier is and when it is
 * numeric.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

namespace updater {
namespace {

using ParseError = std::unexpected<std::string>;

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    // Without another dot the count is `npos - start`, which `substr` clamps to the rest of the
    // text. Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty
    // part, which lets the callers refuse them.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return ParseError("invalid " + std::string(what) + " number: expected digits");
  // A lone "0" passes; "01" does not.
  if (text.size() > 1 && text.front() == '0') {
    return ParseError("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits here, so only overflow can fail: 18446744073709551615
  // passes and 18446744073709551616 does not.
  if (error != std::errc() || end != text.data() + text.size()) {
    return ParseError("value of " + std::string(what) + " version number exceeds u64::MAX");
  }
  return value;
}

std::expected<void, std::string> check_identifiers(std::string_view text, bool numeric_without_zeros,
                                                   std::string_view what) {
  for (const auto identifier : split_dots(text)) {
    if (identifier.empty()) return ParseError("empty identifier segment in " + std::string(what));
    if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return ParseError("unexpected character in " + std::string(what));
    }
    // "rc.01" is refused as a pre-release, while the build metadata "01" is accepted. "0" and "0a"
    // pass in both.
    if (numeric_without_zeros && is_digits(identifier) && identifier.size() > 1 && identifier.front() == '0') {
      return ParseError("invalid leading zero in " + std::string(what) + " identifier");
    }
  }
  return {};
}

// Digits-only identifiers by value (leading zeros ignored, then shorter text first), below the others,
// which compare in ASCII order; a shorter list of otherwise equal identifiers is smaller.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const auto x = left[i];
    const auto y = right[i];
    const bool x_numeric = is_digits(x);
    const bool y_numeric = is_digits(y);
    if (x_numeric != y_numeric) return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    if (x_numeric) {
      // Compared as text without leading zeros, so numbers of any length work without overflow.
      // For "000" the search finds nothing and `std::min` turns `npos` into the size, leaving an
      // empty text that ranks below every other number.
      const auto x_value = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const auto y_value = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      // Without leading zeros the longer number is the larger, so "9" ranks below "12"; at equal
      // length the text order is the numeric order.
      if (const auto c = x_value.size() <=> y_value.size(); c != 0) return c;
      if (const auto c = x_value <=> y_value; c != 0) return c;
      if (const auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (const auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return left.size() <=> right.size();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return ParseError("empty string, expected a semver version");
  Version version;
  // The build metadata must be cut off before the hyphen is looked for, since it may contain
  // hyphens: in "1.0.0+a-b" there is no pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    // "1.0.0+" fails here, because the empty text counts as one empty identifier. An empty `build`
    // or `pre_release` in a parsed version therefore means the part was absent.
    if (auto checked = check_identifiers(version.build, false, "build metadata"); !checked) {
      return ParseError(checked.error());
    }
    text = text.substr(0, plus);
  }
  // The first hyphen separates, so "1.0.0-a-b" has the pre-release "a-b".
  const auto hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    version.pre_release = std::string(text.substr(hyphen + 1));
    if (auto checked = check_identifiers(version.pre_release, true, "pre-release"); !checked) {
      return ParseError(checked.error());
    }
    text = text.substr(0, hyphen);
  }
  const auto numbers = split_dots(text);
  if (numbers.size() != 3) {
    return ParseError("unexpected end of input while parsing version: expected major.minor.patch");
  }
  constexpr std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], names[i]);
    if (!number) return ParseError(number.error());
    *fields[i] = *number;
  }
  return version;
}

// Gives back the exact text of a parsed version, since `parse` accepts no leading zeros in the
// three numbers and keeps the other parts verbatim.
std::string Version::to_string() const {
  auto text = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) text += '-' + pre_release;
  if (!build.empty()) text += '+' + build;
  return text;
}

// For example 1.0.0-rc.9 < 1.0.0-rc.10 < 1.0.0 < 1.0.0+1. Two parsed versions are equal only when
// their texts are identical.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without a pre-release ranks above one with it.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (const auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  }
  // No build metadata ranks below any.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(a.build, b.build);
}

}  // namespace updater
