/*
 * Judges bytes that a caller has already read and keeps no state between calls. The PS2 BIOS and
 * key file tests walk the whole content, while the header tests look at fixed positions in a block
 * and, for the PS3 formats, compare the offsets found there with the real file length passed
 * beside it. Offsets and sizes taken from the input go through overflow-aware range checks before
 * they are used, so a damaged file gives a refusal and not a read outside the buffer. A PS3 SELF
 * takes two steps: its header yields an offset, and the ELF header there is a separate block to
 * test.
 */
#include "emulators/system/emulator_system_formats.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/little_endian.hpp"
#include "base/utf8.hpp"
#include "emulators/system/emulator_system_formats_internal.hpp"

namespace launcher::emulator_system {

namespace {

constexpr std::uint64_t min_bios_bytes = 4194304;
constexpr std::uint64_t max_bios_bytes = 8388608;
// 1152 digits stand for 576 bytes. The cap applies to known names too, whose 32 or 64 digits lie
// well below it.
constexpr std::size_t max_generic_key_digits = 1152;
constexpr std::size_t cemu_key_digits = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_hex(std::string_view text) { return std::ranges::all_of(text, is_hex); }
bool all_zero_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '0'; });
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The text's lines: split at line feeds, nothing after a final one, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\n\nb" gives "a", "" and "b": blank lines are kept and callers skip them. The two min calls
  // cover a last line without a line feed, where find returns npos. The views point into the
  // caller's text and must not outlive it.
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(trim(text.substr(0, end)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Testing `at` first keeps the subtraction from wrapping, so a position past the end gives false.
bool has_bytes_at(Bytes bytes, std::size_t at, std::string_view expected) {
  return at <= bytes.size() && expected.size() <= bytes.size() - at &&
         std::ranges::equal(bytes.subspan(at, expected.size()), as_bytes(expected));
}

// n + size, when it neither overflows nor passes `limit`.
bool fits(std::uint64_t start, std::uint64_t size, std::uint64_t limit) {
  // The sum is formed only after the first comparison has shown that it cannot wrap; a huge size
  // read from a file would otherwise come out small and pass.
  return size <= std::numeric_limits<std::uint64_t>::max() - start && start + size <= limit;
}

std::uint64_t round_up_16(std::uint64_t value) { return (value + 15) / 16 * 16; }

// "RESET" and its terminator at the first 16-byte boundary that holds it.
std::optional<std::uint64_t> find_reset_entry(Bytes image) {
  // Drops a partial entry at the end, so an image of 40 bytes is searched up to 32.
  const std::uint64_t end = image.size() / 16 * 16;
  for (std::uint64_t at = 0; at < end; at += 16) {
    // The explicit length keeps the terminator in the comparison; a plain literal would end at it,
    // and a longer name such as "RESETX" would match.
    if (has_bytes_at(image, at, std::string_view("RESET\0", 6))) return at;
  }
  return std::nullopt;
}

// Four digits, two letters (region and console type), eight digits (the date).
bool is_romver_text(Bytes text) {
  const auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
  const auto letter = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Reads 14 bytes unchecked; the caller makes sure that the entry holds that many.
  for (std::size_t i = 0; i < 14; ++i) {
    if (!((i == 4 || i == 5) ? letter(text[i]) : digit(text[i]))) return false;
  }
  return true;
}

// The expected value length of a known key name; none for a generic name.
std::optional<std::size_t> known_key_digits(std::string_view name) {
  static constexpr std::array<std::string_view, 6> full_keys = {"header_key",       "header_key_source",
                                                                "sd_card_nca_key",  "sd_card_nca_key_source",
                                                                "sd_card_save_key", "sd_card_save_key_source"};
  static constexpr std::array<std::string_view, 5> indexed_keys = {"master_key_", "titlekek_", "key_area_key_ocean_",
                                                                   "key_area_key_system_", "key_area_key_application_"};
  // Matching is case-sensitive and relies on check_key_file having lowered the name.
  if (std::ranges::find(full_keys, name) != full_keys.end()) return 64;
  for (const std::string_view prefix : indexed_keys) {
    // The index is exactly two hexadecimal digits: "master_key_0a" is 11 + 2 characters and known,
    // while "master_key_100" is one too long and counts as generic.
    if (name.size() == prefix.size() + 2 && name.starts_with(prefix) && all_hex(name.substr(prefix.size()))) {
      return 32;
    }
  }
  return std::nullopt;
}

bool is_key_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A known key's value: exactly its digits, hexadecimal, not blank.
bool is_known_value(std::string_view value, std::size_t digits) {
  return value.size() == digits && all_hex(value) && !all_zero_digits(value);
}

bool is_any_value(std::string_view value) {
  // An even count means whole bytes. Zeros are allowed here, unlike in a known key.
  return !value.empty() && value.size() <= max_generic_key_digits && value.size() % 2 == 0 && all_hex(value);
}

// The digits a name's value must have in a mode: 0 for a generic name, none for a name the mode refuses.
std::optional<std::size_t> expected_digits(std::string_view name, KeyFileMode mode) {
  if (mode == KeyFileMode::titleKeys) {
    // In this mode the name is itself the 32-digit identifier, so a product key name is refused
    // here.
    if (name.size() != 32 || !all_hex(name) || all_zero_digits(name)) return std::nullopt;
    return 32;
  }
  return known_key_digits(name).value_or(0);
}

std::uint64_t le(Bytes bytes, std::size_t at, std::size_t width) { return little_endian(bytes, at, width); }
std::uint64_t be(Bytes bytes, std::size_t at, std::size_t width) { return big_endian(bytes, at, width); }

// The literal is split because a hexadecimal escape takes in all hexadecimal digits after it, and
// the "E" of "ELF" would join \x7F. After the magic come 64-bit class, big-endian data and version
// 1.
constexpr std::string_view elf_identity{
    "\x7F"
    "ELF\x02\x02\x01",
    7};
constexpr std::uint64_t ppc64_machine = 0x0015;

// User settings at U × 8 with their 512 bytes inside the file.
bool has_user_settings(Bytes firmware) {
  // The offset is stored in units of 8 bytes and must be at least 64, which is byte 512. A value
  // of 0x7FC0 gives 261632, and with the 512 bytes of settings ends exactly at 262144, the end of
  // a 256 KiB image. Callers have already checked that the two bytes at 0x20 exist.
  const std::uint64_t user = le(firmware, 0x20, 2);
  return user >= 64 && user * 8 + 512 <= firmware.size();
}

// Needs a non-empty span, since bytes[0] is read after the comparison.
bool blank_or_erased(Bytes bytes) { return all_bytes_equal(bytes) && (bytes[0] == 0x00 || bytes[0] == 0xFF); }

}  // namespace

LauncherError unknown_file_error() {
  return {codes::SYSTEM_FILE_UNKNOWN, "O arquivo não tem o nome, tamanho ou estrutura esperados para este emulador."};
}

// Directory entries hold a name and a size but no offset, so the walk adds up sizes from the start
// of the image to learn where each entry's data lies. Success needs a valid ROMVER, a valid ROMDIR
// and an end marker after both.
bool is_ps2_bios(Bytes image) {
  const std::uint64_t size = image.size();
  if (size < min_bios_bytes || size > max_bios_bytes) return false;
  const auto table = find_reset_entry(image);
  if (!table) return false;
  bool romver_valid = false;
  bool romdir_valid = false;
  std::uint64_t data = 0;  // where the entry's data starts
  const std::uint64_t entries = (size - *table) / 16;
  for (std::uint64_t index = 0; index < entries; ++index) {
    const Bytes entry = image.subspan(*table + index * 16, 16);
    // An entry with an empty name ends the table, and this is the one place that can accept the
    // image. Running out of entries is a refusal.
    if (entry[0] == 0) return romver_valid && romdir_valid;
    const std::uint64_t data_size = le(entry, 12, 4);
    // Starts at the second byte because the first is already known not to be zero.
    const auto named = [&](std::size_t length) {
      return std::all_of(entry.begin() + 1, entry.begin() + static_cast<std::ptrdiff_t>(length),
                         [](std::uint8_t c) { return c != 0; });
    };
    if (named(10)) return false;  // ten characters leave no terminator
    if (!fits(data, data_size, size)) return false;
    // Exactly six characters, so a longer name that merely begins with "ROMVER" is passed over.
    if (named(6) && entry[6] == 0) {
      if (has_bytes_at(entry, 0, "ROMVER")) {
        if (data_size < 14 || !is_romver_text(image.subspan(data, 14))) return false;
        romver_valid = true;
      } else if (has_bytes_at(entry, 0, "ROMDIR")) {
        // ROMDIR's data is the table itself, so the running position must equal the place where
        // RESET was found. That also proves the sizes before it were summed correctly. The minimum
        // of 48 bytes is three entries.
        if (data != *table || data_size < 48 || data_size % 16 != 0) return false;
        romdir_valid = true;
      }
    }
    // Data starts on 16-byte boundaries: an entry at 0 with 10001 bytes puts the next one at
    // 10016.
    data = round_up_16(data + data_size);
  }
  return false;
}

Result<KeyTable> check_key_file(Bytes content, KeyFileMode mode) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (!valid_utf8(text)) return std::unexpected(unknown_file_error());
  KeyTable keys;
  bool known = false;
  for (const std::string_view line : trimmed_lines(text)) {
    // A "#" opens a remark only at the start of a line; after a value it becomes part of the value
    // and fails the hexadecimal test.
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::unexpected(unknown_file_error());
    std::string name(trim(line.substr(0, equals)));
    // Lowered before the lookup and the insertion, so "Header_Key" and "header_key" count as the
    // same name and the second is refused.
    std::ranges::transform(name, name.begin(), lower_ascii);
    const std::string_view value = trim(line.substr(equals + 1));
    if (!is_key_name(name)) return std::unexpected(unknown_file_error());
    const auto digits = expected_digits(name, mode);
    if (!digits) return std::unexpected(unknown_file_error());
    // Zero marks a generic name, which is stored but does not prove that this is a key file. In
    // title mode the count is always 32, so each accepted line does.
    if (*digits != 0) {
      if (!is_known_value(value, *digits)) return std::unexpected(unknown_file_error());
      known = true;
    }
    // emplace reports false for a repeated name; the whole file is refused instead of letting one
    // value win.
    if (!is_any_value(value) || !keys.emplace(std::move(name), value).second) {
      return std::unexpected(unknown_file_error());
    }
  }
  if (!known) return std::unexpected(unknown_file_error());
  return keys;
}

bool check_cemu_keys(Bytes content) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (!valid_utf8(text)) return false;
  bool found = false;
  for (const std::string_view line : trimmed_lines(text)) {
    // Without a remark find_first_of gives npos and substr keeps the whole line. A line that is
    // all remark becomes empty and is skipped.
    const std::string_view key = trim(line.substr(0, line.find_first_of(";#")));
    if (key.empty()) continue;
    if (!is_known_value(key, cemu_key_digits)) return false;
    found = true;
  }
  return found;
}

bool is_ps3_elf_header(Bytes header, std::uint64_t length) {
  if (header.size() < 64 || !is_ps3_elf_identity(header)) return false;
  const std::uint64_t program_headers = be(header, 32, 8);
  const std::uint64_t count = be(header, 56, 2);
  // Entries of 56 bytes and a header of 64 are the fixed ELF64 sizes. Eight entries at offset 64
  // end at 64 + 448 = 512, so the file must have at least 512 bytes.
  return program_headers >= 64 && count != 0 && be(header, 54, 2) == 56 && be(header, 52, 2) == 64 &&
         fits(program_headers, count * 56, length);
}

std::optional<std::uint64_t> ps3_self_elf_offset(Bytes header, std::uint64_t length) {
  if (header.size() < 112 || !has_bytes_at(header, 0, std::string_view("SCE\0", 4))) return std::nullopt;
  const std::uint64_t header_length = be(header, 16, 8);
  const std::uint64_t elf = be(header, 48, 8);
  // The embedded header must start after the 112 bytes examined here. Its content is not looked
  // at; the caller has to read it at the returned offset.
  if (be(header, 10, 2) != 1 || header_length < 112 || header_length > length || elf < 112 || !fits(elf, 64, length)) {
    return std::nullopt;
  }
  return elf;
}

bool is_ps3_elf_identity(Bytes header) {
  return header.size() >= 64 && has_bytes_at(header, 0, elf_identity) && be(header, 18, 2) == ppc64_machine;
}

bool is_ncsd_header(Bytes block) { return block.size() == 512 && has_bytes_at(block, 0x100, "NCSD"); }
bool is_ncch_header(Bytes block) { return block.size() == 512 && has_bytes_at(block, 0x100, "NCCH"); }
// The field counts units of 512 bytes, so 0x20 means byte 16384. A block too short to hold it also
// gives 0.
std::uint64_t ncsd_first_partition(Bytes block) { return block.size() < 0x124 ? 0 : le(block, 0x120, 4) * 512; }
bool is_decrypted_ncch(Bytes block) { return block.size() > 0x18F && (block[0x18F] & 0x04) != 0; }

bool is_switch_homebrew(Bytes header, bool nro) {
  return header.size() == 128 && (nro ? has_bytes_at(header, 16, "NRO0") : has_bytes_at(header, 0, "NSO0"));
}

bool all_bytes_equal(Bytes bytes) {
  // An empty span gives true without touching bytes[0], so callers that need content test for it
  // themselves.
  return std::ranges::all_of(bytes, [&](std::uint8_t c) { return c == bytes[0]; });
}

bool has_arm_exception_vectors(Bytes bios) {
  if (bios.size() < 32) return false;
  for (std::size_t at = 0; at < 32; at += 4) {
    const std::uint64_t word = le(bios, at, 4);
    // 0xEA in the top byte is an unconditional branch. The mask ignores the offset and its add or
    // subtract bit, so 0xE59FF018 and 0xE51FF004 both count as a load of PC relative to PC.
    if ((word >> 24) == 0xEA || (word & 0xFF7FF000) == 0xE51FF000) return true;
  }
  return false;
}

bool is_ds_firmware(Bytes firmware) {
  if (firmware.size() < 0x22) return false;
  // 0x57 is absent because is_dsi_firmware claims it, so no image passes both tests.
  static constexpr std::array<std::uint8_t, 5> console_types = {0x00, 0x20, 0x43, 0x63, 0xFF};
  return std::ranges::find(console_types, firmware[0x1D]) != console_types.end() &&
         (has_bytes_at(firmware, 8, "MAC") || has_bytes_at(firmware, 8, "MELN") || has_bytes_at(firmware, 8, "XBOO")) &&
         has_user_settings(firmware);
}

bool is_dsi_firmware(Bytes firmware) {
  return firmware.size() >= 0x22 && firmware[0x1D] == 0x57 && has_user_settings(firmware);
}

bool is_dsi_nand_footer(Bytes footer) {
  // Bytes 16 to 31 are the CID and 32 to 39 the CPU identifier; the remaining 24 bytes are not
  // examined.
  return footer.size() == 64 && has_bytes_at(footer, 0, "DSi eMMC CID/CPU") &&
         !blank_or_erased(footer.subspan(16, 16)) && !blank_or_erased(footer.subspan(32, 8));
}

}  // namespace launcher::emulator_system
