// The zip end-record pre-scan and the central directory reading over one input taken as a whole file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "install/archive/archive_zip_scan.hpp"

namespace scan = launcher::archive::zip_scan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > size || out.size() > size - offset) return false;
    std::memcpy(out.data(), data + offset, out.size());
    return true;
  };
  auto totals = scan::prescan(size, read_at, 20000);
  if (!totals || totals->directory_offset > size || totals->directory_size > size - totals->directory_offset) return 0;
  auto entries = scan::parse_directory(
      std::span(data + totals->directory_offset, static_cast<std::size_t>(totals->directory_size)), totals->entries);
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    std::uint8_t header[scan::local_header_size];
    if (read_at(entry.local_offset, header)) (void)scan::data_offset(header, entry.local_offset);
    (void)entry.unix_mode();
  }
  return 0;
}
