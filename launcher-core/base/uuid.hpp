#pragma once
// Identifiers of sessions, jobs and staging folders, and the random source of retry jitter.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::os {

class Uuid {
 public:
  // Version 4 from the operating system's cryptographic random source.
  static Uuid random_v4();

  // The four text forms, hexadecimal digits of either case: 32 digits; hyphenated 8-4-4-4-12;
  // hyphenated in braces; hyphenated after "urn:uuid:".
  static std::optional<Uuid> parse(std::string_view text);

  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // The hyphenated lower-case form of 36 characters.
  std::string to_string() const;
  int version() const { return bytes_[6] >> 4; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_;
};

}  // namespace launcher::os
