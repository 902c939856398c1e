/*
 * Checks a zip's structure from raw bytes before anything is unpacked. prescan reads the file's
 * tail, searches it backwards for the end record, lets a ZIP64 record replace the totals when a
 * locator precedes it, and applies the limits. parse_directory then turns directory bytes into
 * entries, correcting each one from its extra fields, and data_offset uses a local header to find
 * where the data begins. The functions share no state, and bounds are checked before the bytes
 * they cover are read.
 */
#include "install/archive/archive_zip_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/little_endian.hpp"
#include "install/archive/archive_zip_scan_internal.hpp"

namespace launcher::archive::zip_scan {

namespace {

// Signatures are compared as little-endian numbers, so the bytes 50 4B 05 06 in the file read as
// 0x06054b50.
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_signature = 0x06064b50;
constexpr std::uint64_t locator_size = 20;

// The end record is the last signature whose comment runs exactly to the end of the file; a signature
// inside a comment does not fit and is passed over.
std::expected<std::size_t, Failure> find_end_record(std::span<const std::uint8_t> tail) {
  const std::size_t m = tail.size();
  // Starts at the last position where 22 bytes still fit and walks down to 0. With a 100-byte tail
  // the first try is p = 78, which needs a comment length of 0; at p = 70 the length must be 8.
  // The caller must pass at least 22 bytes, or the subtraction wraps.
  for (std::size_t p = m - end_record_size + 1; p-- > 0;) {
    if (little_endian(tail, p, 4) == end_signature && little_endian(tail, p + 20, 2) == m - end_record_size - p) {
      return p;
    }
  }
  return std::unexpected(Failure::invalid);
}

// Needs p >= locator_size, because the locator is the 20 bytes directly before the end record. It
// must name disk 0 and a total of one disk, which rules out split archives; its 64-bit offset then
// leads to the record with the real totals.
std::expected<Totals, Failure> read_zip64(std::span<const std::uint8_t> tail, std::size_t p, const ReadAt& read_at) {
  const auto locator = tail.subspan(p - locator_size, locator_size);
  if (little_endian(locator, 4, 4) != 0 || little_endian(locator, 16, 4) != 1) {
    return std::unexpected(Failure::unsupported);
  }
  std::uint8_t record[zip64_record_size];
  if (!read_at(little_endian(locator, 8, 8), record)) return std::unexpected(Failure::io);
  if (little_endian(record, 0, 4) != zip64_signature || little_endian(record, 4, 8) > max_zip64_record_size ||
      little_endian(record, 16, 4) != 0 || little_endian(record, 20, 4) != 0) {
    return std::unexpected(Failure::limit);
  }
  return Totals{little_endian(record, 32, 8), little_endian(record, 40, 8), little_endian(record, 48, 8)};
}

}  // namespace

std::expected<Totals, Failure> prescan(std::uint64_t file_length, const ReadAt& read_at, std::uint64_t entry_limit) {
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min(file_length, max_tail)));
  if (!read_at(file_length - tail.size(), tail)) return std::unexpected(Failure::io);
  // Must come before the search, whose start position is computed by subtracting the record size
  // from the tail's length.
  if (file_length < end_record_size) return std::unexpected(Failure::invalid);
  auto p = find_end_record(tail);
  if (!p) return std::unexpected(p.error());
  const auto end = std::span<const std::uint8_t>(tail).subspan(*p, end_record_size);
  // Both disk numbers must be 0, and the entry count for this disk must equal the overall count,
  // so the whole directory is in this one file.
  if (little_endian(end, 4, 2) != 0 || little_endian(end, 6, 2) != 0 ||
      little_endian(end, 8, 2) != little_endian(end, 10, 2)) {
    return std::unexpected(Failure::unsupported);
  }
  Totals totals{little_endian(end, 10, 2), little_endian(end, 12, 4), little_endian(end, 16, 4)};
  // The position test comes first so that the subtraction cannot wrap. Once a locator is found,
  // its record must be valid: a failure there is returned, with no fallback to the 16-bit and
  // 32-bit totals.
  if (*p >= locator_size && little_endian(tail, *p - locator_size, 4) == locator_signature) {
    auto zip64 = read_zip64(tail, *p, read_at);
    if (!zip64) return zip64;
    totals = *zip64;
  }
  // An archive without entries is refused here too, with the same failure as one that is too
  // large.
  if (totals.entries < 1 || totals.entries > entry_limit || totals.directory_size > max_directory_size) {
    return std::unexpected(Failure::limit);
  }
  return totals;
}

namespace {

constexpr std::uint32_t directory_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t directory_record_size = 46;
constexpr std::uint32_t zip64_marker = 0xFFFFFFFF;

constexpr std::uint16_t zip64_field = 0x0001;
constexpr std::uint16_t unicode_path_field = 0x7075;

// A ZIP64 extra field holds, in order, each of the three values whose 32-bit field is the marker. A
// Unicode Path field of version 1 is kept for the name.
bool apply_extra_fields(std::span<const std::uint8_t> extra, DirectoryEntry& entry) {
  while (extra.size() >= 4) {
    const auto id = little_endian(extra, 0, 2);
    const auto size = little_endian(extra, 2, 2);
    // The loop condition guarantees four bytes, so the subtraction cannot wrap. One to three bytes
    // left after the last field are ignored.
    if (size > extra.size() - 4) return false;
    auto field = extra.subspan(4, size);
    if (id == unicode_path_field && field.size() >= 5 && field[0] == 1) {
      const auto name = field.subspan(5);
      entry.unicode_path = DirectoryEntry::UnicodePath{static_cast<std::uint32_t>(little_endian(field, 1, 4)),
                                                       std::string(name.begin(), name.end())};
    }
    if (id == zip64_field) {
      // The order of this list is the order of the values in the field, and values that were not
      // marked take no space in it. If only compressed_size and local_offset hold the marker, the
      // first 8 bytes go to compressed_size and the next 8 to local_offset.
      for (std::uint64_t* value : {&entry.uncompressed_size, &entry.compressed_size, &entry.local_offset}) {
        if (*value != zip64_marker) continue;
        if (field.size() < 8) return false;
        *value = little_endian(field, 0, 8);
        field = field.subspan(8);
      }
    }
    extra = extra.subspan(4 + size);
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> DirectoryEntry::unix_mode() const {
  // A non-zero high half wins whatever the host is. Otherwise host 0 uses the folder attribute
  // 0x10: 0x41ED is octal 040755, a folder, and 0x81A4 is octal 0100644, a regular file.
  if (external_attributes >> 16 != 0) return external_attributes >> 16;
  if (host == 0) return (external_attributes & 0x10) != 0 ? 0x41ED : 0x81A4;
  return std::nullopt;
}

std::optional<std::vector<DirectoryEntry>> parse_directory(std::span<const std::uint8_t> directory,
                                                           std::uint64_t count) {
  std::vector<DirectoryEntry> entries;
  // Every record takes at least 46 bytes, so a count the bytes cannot hold allocates nothing.
  if (count > directory.size() / directory_record_size) return std::nullopt;
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Checked again for each record, since names, extra fields and comments can use up the bytes
    // that the count check allowed for.
    if (directory.size() < directory_record_size || little_endian(directory, 0, 4) != directory_signature) {
      return std::nullopt;
    }
    const auto name_length = little_endian(directory, 28, 2);
    const auto extra_length = little_endian(directory, 30, 2);
    // The last term is the entry's comment length. The comment is not kept but has to be stepped
    // over to reach the next record.
    const auto record_length = directory_record_size + name_length + extra_length + little_endian(directory, 32, 2);
    if (record_length > directory.size()) return std::nullopt;
    DirectoryEntry entry;
    entry.host = static_cast<std::uint8_t>(directory[5]);
    entry.flags = static_cast<std::uint16_t>(little_endian(directory, 8, 2));
    entry.utf8_name = (entry.flags & 0x800) != 0;
    entry.method = static_cast<std::uint16_t>(little_endian(directory, 10, 2));
    entry.crc = static_cast<std::uint32_t>(little_endian(directory, 16, 4));
    entry.compressed_size = little_endian(directory, 20, 4);
    entry.uncompressed_size = little_endian(directory, 24, 4);
    entry.external_attributes = static_cast<std::uint32_t>(little_endian(directory, 38, 4));
    entry.local_offset = little_endian(directory, 42, 4);
    const auto name = directory.subspan(directory_record_size, name_length);
    entry.name.assign(name.begin(), name.end());
    // Has to run after the sizes and the offset are set from their 32-bit fields, because it looks
    // for the marker in them.
    if (!apply_extra_fields(directory.subspan(directory_record_size + name_length, extra_length), entry))
      return std::nullopt;
    entries.push_back(std::move(entry));
    directory = directory.subspan(record_length);
  }
  // Records left over mean the end record miscounts the directory.
  if (!directory.empty()) return std::nullopt;
  return entries;
}

std::optional<std::uint64_t> data_offset(std::span<const std::uint8_t> local_header, std::uint64_t local_offset) {
  if (local_header.size() < local_header_size || little_endian(local_header, 0, 4) != local_signature) {
    return std::nullopt;
  }
  // The lengths come from the local header itself, as its extra field may differ from the
  // directory's. With a 10-byte name and a 20-byte extra field the skip is 60, so an entry at
  // offset 1000 has its data at 1060.
  const std::uint64_t skip =
      local_header_size + little_endian(local_header, 26, 2) + little_endian(local_header, 28, 2);
  if (local_offset > UINT64_MAX - skip) return std::nullopt;
  return local_offset + skip;
}

}  // namespace launcher::archive::zip_scan
