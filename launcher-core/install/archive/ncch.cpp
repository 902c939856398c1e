/*
 * Finds partitions in a 3DS image that are flagged as encrypted but hold plaintext, and corrects
 * two header bytes in place. mark_plaintext_partitions reads the image header, lists the
 * partitions, skips those already marked, and has partition_is_plaintext sample known values in
 * each remaining one. Only a positive verdict leads to writes, and one fsync at the end covers
 * them all. Reads and writes use explicit offsets, so the descriptor's file position neither
 * matters nor changes.
 */
#include "install/archive/ncch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/little_endian.hpp"
#include "install/archive/ncch_internal.hpp"

namespace launcher::ncch {

namespace {

// Offsets and sizes in the headers count these units; the functions here convert them to bytes
// before reading.
constexpr std::uint64_t media_unit = 512;
constexpr std::uint8_t no_crypto = 0x04;
// Clears the fixed-key (0x01) and seed (0x20) bits; the other bits stay as they were.
constexpr std::uint8_t kept_flag_bits = 0xDA;
constexpr std::size_t crypto_method_offset = 0x18B;
constexpr std::size_t flags7_offset = 0x18F;

bool has_magic(std::span<const std::uint8_t> header, const char* magic) {
  return std::memcmp(header.data() + 0x100, magic, 4) == 0;
}

// Start of a region given in media units from the partition's start, when it lies inside the partition.
std::optional<std::uint64_t> region_start(std::uint64_t partition, std::uint64_t partition_size,
                                          std::uint64_t offset_units, std::uint64_t size_units) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t offset = offset_units * media_unit;  // 32-bit units times 512 always fit
  const std::uint64_t size = size_units * media_unit;
  // The checks run left to right: the second may add partition and offset only because the first
  // has shown that the sum fits. Together they keep the comparison below from wrapping.
  if (offset > max - partition || size > max - (partition + offset) || partition_size > max - partition) {
    return std::nullopt;
  }
  // A region may end exactly at the partition's end. For a partition at 16384, an offset of 5
  // units gives a start of 16384 + 2560 = 18944.
  if (partition + offset + size > partition + partition_size) return std::nullopt;
  return partition + offset;
}

// Printable ASCII up to the first zero byte, zeros after it, and a non-zero first byte.
bool plausible_name(const std::string& name) {
  // A name that fills all 8 bytes has no zero, so end is name.end() and the padding check passes
  // trivially. ".code" followed by three zeros passes; "a", a zero, then "b" does not.
  const auto end = std::find(name.begin(), name.end(), '\0');
  if (end == name.begin()) return false;
  return std::all_of(name.begin(), end, [](char c) { return c >= 0x21 && c <= 0x7E; }) &&
         std::all_of(end, name.end(), [](char c) { return c == '\0'; });
}

Result<void> write_byte(int fd, std::uint64_t offset, std::uint8_t value) {
  if (::pwrite(fd, &value, 1, static_cast<off_t>(offset)) != 1) return std::unexpected(LauncherError::from_io_error());
  return {};
}

Result<bool> exefs_is_plaintext(int fd, std::uint64_t start) {
  auto header = read_at(fd, start, exefs_header_size);
  if (!header) return std::unexpected(header.error());
  if (header->size() < exefs_header_size) return false;
  auto names = split_exefs_entries(std::span<const std::uint8_t, exefs_header_size>(header->data(), exefs_header_size));
  // Unused slots are all zeros and say nothing about encryption, so they are dropped first. At
  // least one real name must remain, or an empty table would count as plaintext.
  std::erase_if(names, [](const std::string& name) { return name == std::string(8, '\0'); });
  return !names.empty() && std::all_of(names.begin(), names.end(), plausible_name);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t filled = 0;
  // pread may return fewer bytes than asked, so the loop continues from what has arrived. An
  // interrupted call is retried, and 0 means the end of the file, where the result is cut to the
  // bytes read. Callers must therefore check the size before using it.
  while (filled < n) {
    const ssize_t got = ::pread(fd, bytes.data() + filled, n - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(LauncherError::from_io_error());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::vector<Partition> ncsd_partitions(std::span<const std::uint8_t, header_size> header, std::uint64_t file_length) {
  std::vector<Partition> partitions;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t offset = little_endian(header, 0x120 + 8 * i, 4);
    const std::uint64_t size = little_endian(header, 0x124 + 8 * i, 4);
    // Unused entries and those reaching past the end of the file are left out. Both values are
    // 32-bit but are added as 64-bit, so nothing wraps: offset 32 and size 100 need a file of at
    // least 132 * 512 = 67584 bytes.
    if (offset != 0 && size != 0 && (offset + size) * media_unit <= file_length) {
      partitions.push_back({offset * media_unit, size * media_unit});
    }
  }
  return partitions;
}

std::vector<std::string> split_exefs_entries(std::span<const std::uint8_t, exefs_header_size> header) {
  std::vector<std::string> names;
  // Each entry takes 16 bytes and only the first 8 are the name. The strings keep their zero
  // padding, which the comparison with eight zeros and plausible_name rely on.
  for (std::size_t i = 0; i < 10; ++i) names.emplace_back(header.begin() + 16 * i, header.begin() + 16 * i + 8);
  return names;
}

// Samples up to three places whose plaintext is predictable: a program id that must repeat the
// header's, the ExeFS names and the RomFS magic. Every part that is present has to pass, and the
// first mismatch answers false.
Result<bool> partition_is_plaintext(int fd, std::uint64_t offset, std::uint64_t size,
                                    std::span<const std::uint8_t, header_size> header) {
  if (little_endian(header, 0x180, 4) != 0) {
    auto program_id = read_at(fd, offset + 0x400, 8);
    if (!program_id) return std::unexpected(program_id.error());
    if (program_id->size() < 8 || little_endian(*program_id, 0, 8) != little_endian(header, 0x118, 8)) return false;
  }
  const std::uint64_t exefs_size = little_endian(header, 0x1A4, 4);
  const std::uint64_t romfs_size = little_endian(header, 0x1B4, 4);
  // With neither region there is too little to judge by, so the partition is left as it is.
  if (exefs_size == 0 && romfs_size == 0) return false;
  if (exefs_size != 0) {
    auto start = region_start(offset, size, little_endian(header, 0x1A0, 4), exefs_size);
    if (!start) return false;
    auto names_plausible = exefs_is_plaintext(fd, *start);
    // Passes on either the read error or the false verdict; only a plausible name table goes on to
    // the RomFS check.
    if (!names_plausible || !*names_plausible) return names_plausible;
  }
  if (romfs_size == 0) return true;
  auto start = region_start(offset, size, little_endian(header, 0x1B0, 4), romfs_size);
  if (!start) return false;
  auto magic = read_at(fd, *start, 4);
  if (!magic) return std::unexpected(magic.error());
  return magic->size() == 4 && std::memcmp(magic->data(), "IVFC", 4) == 0;
}

Result<std::uint32_t> mark_plaintext_partitions(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(LauncherError::from_io_error());
  const auto length = static_cast<std::uint64_t>(info.st_size);
  auto first = read_at(fd, 0, header_size);
  if (!first) return std::unexpected(first.error());
  // The fixed-size span below requires all 512 bytes, so a shorter file is reported as having
  // nothing to change.
  if (first->size() < header_size) return 0;
  const std::span<const std::uint8_t, header_size> image(first->data(), header_size);
  std::vector<Partition> partitions;
  if (has_magic(image, "NCSD")) {
    partitions = ncsd_partitions(image, length);
  } else if (has_magic(image, "NCCH")) {
    // A single NCCH file is treated as one partition that covers the whole file.
    partitions.push_back({0, length});
  } else {
    return 0;
  }
  std::uint32_t count = 0;
  for (const Partition& partition : partitions) {
    auto bytes = read_at(fd, partition.offset, header_size);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < header_size) continue;
    const std::span<const std::uint8_t, header_size> header(bytes->data(), header_size);
    // Partitions that already carry the bit are skipped, so a second run changes nothing and
    // returns 0.
    if (!has_magic(header, "NCCH") || (header[flags7_offset] & no_crypto) != 0) continue;
    auto plaintext = partition_is_plaintext(fd, partition.offset, partition.size, header);
    if (!plaintext) return std::unexpected(plaintext.error());
    if (!*plaintext) continue;
    // For example, 0x23 becomes 0x02 under the mask and 0x06 once no_crypto is set.
    const auto flags = static_cast<std::uint8_t>((header[flags7_offset] & kept_flag_bits) | no_crypto);
    // The crypto method goes first and the flag last. If the second write fails, no_crypto is
    // still clear, so a later run picks the partition up again.
    if (auto written = write_byte(fd, partition.offset + crypto_method_offset, 0); !written) {
      return std::unexpected(written.error());
    }
    if (auto written = write_byte(fd, partition.offset + flags7_offset, flags); !written) {
      return std::unexpected(written.error());
    }
    ++count;
  }
  if (count > 0 && ::fsync(fd) != 0) return std::unexpected(LauncherError::from_io_error());
  return count;
}

}  // namespace launcher::ncch
