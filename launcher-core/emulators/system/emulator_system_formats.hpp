#pragma once
// The structure tests of the system files the standalone emulators load: BIOS images, key files,
// firmware and console executables. They look at sizes, tables, magic values and line syntax only;
// nothing is decrypted and no key is judged genuine (the emulator does that). Pure functions over bytes:
// any input gives an answer, never an error other than the key file's refusal.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace launcher::emulator_system {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A PlayStation 2 BIOS image: 4 to 8 MiB, a directory table starting with "RESET" whose entries' data
// lie inside the image, with a "ROMDIR" entry describing the table and a well-formed "ROMVER".
bool is_ps2_bios(Bytes image);

// prod.keys holds named product keys; title.keys one key per title rights identifier.
enum class KeyFileMode { productKeys, titleKeys };

// Key name (lower case) to value text (as written).
using KeyTable = std::map<std::string, std::string>;

// The lines "name = value" of an Eden key file; any fault of encoding, syntax, value length or form,
// a repeated name, or no known key at all is "SYSTEM_FILE_UNKNOWN".
Result<KeyTable> check_key_file(Bytes content, KeyFileMode mode);

// Cemu's keys.txt: one 32-digit key per line, remarks after ";" or "#", at least one key.
bool check_cemu_keys(Bytes content);

// The first 64 bytes of a 64-bit big-endian PowerPC ELF whose program headers end within `length`.
bool is_ps3_elf_header(Bytes header, std::uint64_t length);
// Where the ELF header embedded in a SELF file starts, when the first 112 bytes describe a SELF whose
// header and embedded ELF header lie within `length`.
std::optional<std::uint64_t> ps3_self_elf_offset(Bytes header, std::uint64_t length);
// The identification and machine of a 64-bit big-endian PowerPC ELF header (64 bytes).
bool is_ps3_elf_identity(Bytes header);

// 3DS images: a 512-byte block with "NCSD" (a card image) or "NCCH" (a partition) at 0x100.
bool is_ncsd_header(Bytes block);
bool is_ncch_header(Bytes block);
// Byte offset of an NCSD image's first partition; 0 when it has none.
std::uint64_t ncsd_first_partition(Bytes block);
// The NCCH header's no-crypto flag.
bool is_decrypted_ncch(Bytes block);

// Switch homebrew: the first 128 bytes carry "NRO0" at 16 (NRO) or "NSO0" at 0 (NSO).
bool is_switch_homebrew(Bytes header, bool nro);

// True when every byte of a non-empty buffer equals the first.
bool all_bytes_equal(Bytes bytes);

// Nintendo DS and DSi system files.
// ARM BIOS: one of the eight exception vectors is a branch or a load of PC.
bool has_arm_exception_vectors(Bytes bios);
// Firmware header: console type, maker text and user settings inside the file.
bool is_ds_firmware(Bytes firmware);
bool is_dsi_firmware(Bytes firmware);
// The 64-byte footer of a DSi NAND dump: "DSi eMMC CID/CPU", then a CID and a CPU identifier that are
// neither blank nor erased.
bool is_dsi_nand_footer(Bytes footer);

}  // namespace launcher::emulator_system
