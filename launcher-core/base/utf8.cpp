/*
 * Checks text for UTF-8 validity and finds white space in it by decoding one code point at a time
 * with ICU's macros. The functions keep no state and return views or offsets into the caller's
 * bytes, so those bytes must outlive a trimmed view.
 */
#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace launcher {
namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* bytes = bytes_of(text);
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves the index past what it read and gives a negative value for an ill-formed
    // sequence. Empty text never enters the loop and counts as valid.
    if (c < 0) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  std::int32_t end = length;
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes_of(text), next, length, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // The lower bound is begin, so the backward step can't re-enter the trimmed front.
    U8_PREV(bytes_of(text), begin, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::pair<std::size_t, std::size_t>> find_white_space(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    std::int32_t next = at;
    UChar32 c;
    U8_NEXT(bytes_of(text), next, length, c);
    // The end is exclusive: "a", U+00A0, "b" gives {1, 3}, because that space takes two bytes.
    if (is_white_space(c)) return std::pair{static_cast<std::size_t>(at), static_cast<std::size_t>(next)};
    at = next;
  }
  return std::nullopt;
}

}  // namespace launcher
