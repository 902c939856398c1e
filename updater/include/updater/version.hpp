#pragma once
// Semantic versions (2.0.0): parsing, text form and the order the update rules use.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers, empty when none
  std::string build;        // dot-separated identifiers, empty when none

  // Fails with the parser's message.
  static std::expected<Version, std::string> parse(std::string_view text);
  std::string to_string() const;

  // Exact equality: build metadata takes part.
  friend bool operator==(const Version&, const Version&) = default;
  // Numbers, then pre-release precedence, then (only when all those are equal) build metadata.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

}  // namespace updater
