#pragma once
// The zip pre-scan: the end records are read and checked by us before the zip reader sees the file,
// so a split archive, a lying ZIP64 record or an oversized central directory never reaches it.
// Pure logic over bytes (no other library), so the fuzz build can take this file alone.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace launcher::archive::zip_scan {

inline constexpr std::uint64_t end_record_size = 22;
inline constexpr std::uint64_t max_tail = end_record_size + 0xFFFF;  // record and the longest comment
inline constexpr std::uint64_t zip64_record_size = 56;
inline constexpr std::uint64_t max_directory_size = 16 * 1024 * 1024;
inline constexpr std::uint64_t max_zip64_record_size = 16 * 1024 * 1024;

enum class Failure { invalid, unsupported, limit, io };

struct Totals {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
};

// Reads exactly `out.size()` bytes at `offset` of the archive; false on any failure.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// `file_length` is the archive's length; the last min(length, max_tail) bytes are read through `read_at`.
std::expected<Totals, Failure> prescan(std::uint64_t file_length, const ReadAt& read_at, std::uint64_t entry_limit);

}  // namespace launcher::archive::zip_scan
