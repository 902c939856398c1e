/*
 * Makes, reads and writes 16-byte identifiers. Random ones are filled from the kernel and then
 * stamped with version and variant bits, while parsed ones keep whatever bits the text holds.
 * Parsing picks the form by length alone, strips any wrapping, and leaves the digits to one shared
 * routine.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace launcher::os {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with a hyphen required after the 8th, 12th, 16th and 20th when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  // There is no bounds check here: the caller must pass exactly 32 characters, or 36 with hyphens.
  // `position` runs ahead of `digit` by the hyphens already passed.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t position = 0;
  for (std::size_t digit = 0; digit < 32; ++digit) {
    if (hyphens && (digit == 8 || digit == 12 || digit == 16 || digit == 20)) {
      if (text[position++] != '-') return std::nullopt;
    }
    const int value = hex_value(text[position++]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair is shifted up by the second: "4f" makes the byte 0x04, then 0x4f.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | value);
  }
  return Uuid(bytes);
}

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Uuid Uuid::random_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here; identifiers that might repeat
      // would be worse than stopping.
      std::perror("getrandom");
      std::abort();
    }
  }
  // The high four bits become the version: 0xab turns into 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the RFC variant: 0xff turns into 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!starts_with_ignoring_case(text, "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes_[i] >> 4]);
    text.push_back(digits[bytes_[i] & 0x0f]);
  }
  return text;
}

}  // namespace launcher::os
