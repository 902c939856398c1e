#pragma once
// Zip archives written by hand in tests, so names, modes and sizes can be whatever a hostile archive holds.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

// Little-endian byte building for hand-made archives.
struct Bytes {
  std::string data;
  Bytes& u16(std::uint64_t v) { return put(v, 2); }
  Bytes& u32(std::uint64_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& text(std::string_view t) {
    data += t;
    return *this;
  }
  Bytes& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
};

struct ZipMember {
  std::string name;
  std::string data;
  std::uint32_t unix_mode = 0100644;
  std::optional<std::uint32_t> listed_size = std::nullopt;  // what the central directory claims, when it lies
  std::uint8_t host = 3;                                    // the maker's system: 0 MS-DOS, 3 Unix, 19 macOS
  std::string extra = "";                                   // the central record's extra fields
  bool repeats_previous = false;  // no local header: the record points at the previous member's
};

// A stored zip made by hand, so names, modes and sizes can be whatever a hostile archive holds.
inline std::string make_zip(const std::vector<ZipMember>& members, std::string_view comment = "") {
  Bytes file;
  Bytes directory;
  std::size_t offset = 0;
  for (const auto& m : members) {
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    const std::uint32_t listed = m.listed_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    if (!m.repeats_previous) {
      offset = file.data.size();
      file.u32(0x04034b50).u16(10).u16(0).u16(0).u16(0).u16(0).u32(crc).u32(m.data.size()).u32(listed);
      file.u16(m.name.size()).u16(0).text(m.name).text(m.data);
    }
    directory.u32(0x02014b50).u16(m.host << 8 | 0x1e).u16(10).u16(0).u16(0).u16(0).u16(0).u32(crc);
    directory.u32(m.data.size()).u32(listed).u16(m.name.size()).u16(m.extra.size()).u16(0).u16(0).u16(0);
    directory.u32(std::uint32_t{m.unix_mode} << 16);
    directory.u32(offset).text(m.name).text(m.extra);
  }
  const auto directory_offset = file.data.size();
  file.text(directory.data);
  file.u32(0x06054b50).u16(0).u16(0).u16(members.size()).u16(members.size()).u32(directory.data.size());
  file.u32(directory_offset).u16(comment.size()).text(comment);
  return file.data;
}

}  // namespace launcher::test
