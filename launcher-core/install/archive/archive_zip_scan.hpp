#pragma once
// The zip pre-scan: the end records are read and checked by us before the zip reader sees the file,
// so a split archive, a lying ZIP64 record or an oversized central directory never reaches it.
// Pure logic over bytes (no other library), so the fuzz build can take this file alone.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher::archive::zip_scan {

enum class Failure { invalid, unsupported, limit, io };

struct Totals {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

// Reads exactly `out.size()` bytes at `offset` of the archive; false on any failure.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// `file_length` is the archive's length; the last min(length, max_tail) bytes are read through `read_at`.
std::expected<Totals, Failure> prescan(std::uint64_t file_length, const ReadAt& read_at, std::uint64_t entry_limit);

// One central directory record, sizes and offset already taken from a ZIP64 field where it applies.
struct DirectoryEntry {
  std::string name;  // the stored bytes
  bool utf8_name = false;
  std::uint8_t host = 0;  // the "version made by" system: 0 MS-DOS, 3 Unix ...
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;
  // Info-ZIP's Unicode Path extra field (0x7075): the UTF-8 name and the CRC-32 of the stored name it
  // stands for; a tool that renamed the entry without updating the field leaves a CRC that differs.
  struct UnicodePath {
    std::uint32_t name_crc = 0;
    std::string name;
  };
  std::optional<UnicodePath> unicode_path;

  bool encrypted() const { return (flags & 1) != 0; }
  // The Unix mode as the attributes give it: their high half, or a folder or file mode for MS-DOS.
  std::optional<std::uint32_t> unix_mode() const;
};

// Reads the central directory, which must be exactly `count` records; nullopt otherwise.
std::optional<std::vector<DirectoryEntry>> parse_directory(std::span<const std::uint8_t> directory,
                                                           std::uint64_t count);

// Where an entry's data starts, from the 30 fixed bytes of its local header.
std::optional<std::uint64_t> data_offset(std::span<const std::uint8_t> local_header, std::uint64_t local_offset);
inline constexpr std::size_t local_header_size = 30;

}  // namespace launcher::archive::zip_scan
