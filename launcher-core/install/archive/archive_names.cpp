// How entry names stored without an encoding flag are read: zip names without the UTF-8 flag, RAR 2-4
// names without their Unicode form.
#include "install/archive/archive_internal.hpp"

namespace launcher::archive {

// Decodes each sequence to its code point, since well-formed bit patterns alone can still hold
// forbidden values. Empty text passes.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    // Also keeps the loop below from reading past the end when the last sequence is cut short.
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead's payload bits: for length 3 the mask is 0x0F, so 0xE2 gives 2.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, such as C1 81, which decodes to 0x41, below the two-byte minimum
    // 0x80, and surrogates.
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Result<std::string> name_without_encoding(std::string_view name, bool from_unix_host) {
  // Without a Unix host even valid UTF-8 is read as code page 437.
  if (from_unix_host && valid_utf8(name)) return std::string(name);
  return from_code_page_437(name);
}

}  // namespace launcher::archive
