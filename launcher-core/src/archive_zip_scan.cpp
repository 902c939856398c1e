/*
 * Finds a zip's end record in the last bytes of the file and takes the entry count and central
 * directory size from it, or from the ZIP64 record when a locator stands right before it. Only
 * prescan is called from outside; it reads the tail once, and the helpers work on offsets into
 * that buffer. Totals are returned only after they pass the limits.
 */
#include "archive_zip_scan.hpp"

#include <algorithm>
#include <vector>

namespace launcher::archive::zip_scan {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_signature = 0x06064b50;
constexpr std::uint64_t locator_size = 20;

// Goes from the highest byte down, so the bytes 50 4b 05 06 give 0x06054b50. The caller ensures
// that at + width stays inside the span.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

// The end record is the last signature whose comment runs exactly to the end of the file; a signature
// inside a comment does not fit and is passed over.
std::expected<std::size_t, Failure> find_end_record(std::span<const std::uint8_t> tail) {
  const std::size_t m = tail.size();
  // Needs a tail of at least 22 bytes, or the subtraction wraps. In a tail of 127 bytes, a record
  // at 100 must declare a comment of 127 - 22 - 100 = 5 bytes.
  for (std::size_t p = m - end_record_size + 1; p-- > 0;) {
    if (little_endian(tail, p, 4) == end_signature && little_endian(tail, p + 20, 2) == m - end_record_size - p) {
      return p;
    }
  }
  return std::unexpected(Failure::invalid);
}

std::expected<Totals, Failure> read_zip64(std::span<const std::uint8_t> tail, std::size_t p, const ReadAt& read_at) {
  // The caller has checked that p is at least 20.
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
  return Totals{little_endian(record, 32, 8), little_endian(record, 40, 8)};
}

}  // namespace

std::expected<Totals, Failure> prescan(std::uint64_t file_length, const ReadAt& read_at, std::uint64_t entry_limit) {
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min(file_length, max_tail)));
  if (!read_at(file_length - tail.size(), tail)) return std::unexpected(Failure::io);
  if (file_length < end_record_size) return std::unexpected(Failure::invalid);
  auto p = find_end_record(tail);
  if (!p) return std::unexpected(p.error());
  const auto end = std::span<const std::uint8_t>(tail).subspan(*p, end_record_size);
  // Non-zero disk numbers, or differing entry counts for this disk and the whole, mean a split
  // archive.
  if (little_endian(end, 4, 2) != 0 || little_endian(end, 6, 2) != 0 ||
      little_endian(end, 8, 2) != little_endian(end, 10, 2)) {
    return std::unexpected(Failure::unsupported);
  }
  Totals totals{little_endian(end, 10, 2), little_endian(end, 12, 4)};
  if (*p >= locator_size && little_endian(tail, *p - locator_size, 4) == locator_signature) {
    auto zip64 = read_zip64(tail, *p, read_at);
    if (!zip64) return zip64;
    totals = *zip64;
  }
  // Checked after the ZIP64 totals have replaced the short ones, so both kinds meet the same
  // limits; an archive with no entries is refused too.
  if (totals.entries < 1 || totals.entries > entry_limit || totals.directory_size > max_directory_size) {
    return std::unexpected(Failure::limit);
  }
  return totals;
}

}  // namespace launcher::archive::zip_scan
