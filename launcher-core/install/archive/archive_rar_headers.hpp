#pragma once
// Our own reading of RAR headers (formats 1.5-4.x and 5), before any decoder sees the archive: the
// limits, the refusals (encryption, volumes, links) and every member's CRC-32 come from here.
// Pure logic over bytes (no other library), so the fuzz build can take this file alone.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher::archive::rar {

// unsupported: a feature we refuse (encryption, an old method); limit: one of the limits below.
enum class Failure { invalid, unsupported, limit };

struct Limits {
  std::uint64_t header_size = 2 * 1024 * 1024;              // one header block
  std::uint64_t member_size = 256ull * 1024 * 1024 * 1024;  // one member, unpacked
  std::uint64_t total_size = 0;                             // all members, unpacked
  std::uint64_t dictionary_size = 128 * 1024 * 1024;        // the decoder's window
  std::uint64_t members = 15000;                            // files and folders; listing stops past it
};

struct Member {
  std::string name;       // "/"-separated; UTF-8 unless `oem_name`
  bool oem_name = false;  // RAR 4 name without its Unicode form: the host's own bytes
  bool is_directory = false;
  bool encrypted = false;
  bool split = false;      // continued from or into another volume
  bool is_link = false;    // a symbolic link, junction or hard link recorded as such
  bool unix_host = false;  // `attributes` is then a Unix mode
  std::uint32_t attributes = 0;
  std::uint64_t packed_size = 0;
  std::optional<std::uint64_t> unpacked_size;
  std::optional<std::uint32_t> crc32;
  bool stored = false;
  std::uint8_t version = 0;         // RAR 4 unpack version (15, 20, 26, 29, 36); 50 for RAR 5
  std::uint64_t header_offset = 0;  // where the member's header block starts
  std::uint64_t data_offset = 0;
};

struct Listing {
  int format = 4;  // 4 for 1.5-4.x, 5 for RAR 5
  bool volume = false;
  bool encrypted = false;       // headers encrypted
  std::vector<Member> members;  // files and folders, in archive order
};

// Reads up to out.size() bytes at `offset`; the count read, or nullopt on a read failure.
using ReadAt = std::function<std::optional<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> out)>;

std::expected<Listing, Failure> read_headers(std::uint64_t file_length, const ReadAt& read_at, const Limits& limits);

}  // namespace launcher::archive::rar
