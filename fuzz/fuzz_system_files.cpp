// The structure tests of the emulators' system files over one input: the key-file and keys.txt readers
// over it as text, the header tests over it as a file's first bytes, and the BIOS test over it placed at
// the start of a 4 MiB image. Every test must answer without reading outside its buffer, and an
// accepted key file must give a table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "emulators/system/emulator_system_formats.hpp"

namespace es = launcher::emulator_system;

namespace {

constexpr std::size_t bios_image_bytes = 4194304;

void check_bios(es::Bytes input) {
  static std::vector<std::uint8_t> image(bios_image_bytes);
  const std::size_t used = std::min(input.size(), image.size());
  std::memcpy(image.data(), input.data(), used);
  (void)es::is_ps2_bios(image);
  std::memset(image.data(), 0, used);
  (void)es::is_ps2_bios(input);
}

void check_headers(es::Bytes input) {
  const std::uint64_t length = input.size();
  (void)es::is_ps3_elf_header(input, length);
  if (const auto elf = es::ps3_self_elf_offset(input, length); elf && *elf < input.size()) {
    (void)es::is_ps3_elf_identity(input.subspan(*elf));
  }
  const es::Bytes block = input.first(std::min<std::size_t>(input.size(), 512));
  if (es::is_ncsd_header(block)) (void)es::ncsd_first_partition(block);
  if (es::is_ncch_header(block)) (void)es::is_decrypted_ncch(block);
  const es::Bytes homebrew = input.first(std::min<std::size_t>(input.size(), 128));
  (void)es::is_switch_homebrew(homebrew, true);
  (void)es::is_switch_homebrew(homebrew, false);
  (void)es::has_arm_exception_vectors(input);
  (void)es::is_ds_firmware(input);
  (void)es::is_dsi_firmware(input);
  (void)es::is_dsi_nand_footer(input.first(std::min<std::size_t>(input.size(), 64)));
  if (!input.empty()) (void)es::all_bytes_equal(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const es::Bytes input(data, size);
  for (const auto mode : {es::KeyFileMode::productKeys, es::KeyFileMode::titleKeys}) {
    const auto keys = es::check_key_file(input, mode);
    if (keys && keys->empty()) __builtin_trap();
  }
  (void)es::check_cemu_keys(input);
  check_headers(input);
  check_bios(input);
  return 0;
}
