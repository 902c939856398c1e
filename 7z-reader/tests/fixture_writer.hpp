#pragma once

// A small 7z writer for tests: exact and hostile layouts over the LZMA library's raw encoders.
#include <lzma.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes copy_id{0x00};
inline const Bytes lzma_id{0x03, 0x01, 0x01};
inline const Bytes lzma2_id{0x21};
inline const Bytes bcj2_id{0x03, 0x03, 0x01, 0x1B};
inline const Bytes ppmd_id{0x03, 0x04, 0x01};

struct Coder {
  Coder(Bytes id, Bytes properties = {}, std::uint64_t inputs = 1, std::uint64_t outputs = 1)
      : id(std::move(id)), properties(std::move(properties)), inputs(inputs), outputs(outputs) {}
  Bytes id;
  Bytes properties;
  std::uint64_t inputs;
  std::uint64_t outputs;
};

struct Block {
  std::vector<Coder> coders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs;  // in index, out index
  std::vector<std::uint64_t> packed_streams;                        // written only when there are several
  std::vector<std::uint64_t> unpack_sizes;
  std::optional<std::uint32_t> crc;
  std::vector<std::uint64_t> sub_sizes;  // all sub-stream sizes; the last one is left implicit
  std::vector<std::optional<std::uint32_t>> sub_crcs;
};

struct Item {
  Item(std::string name, bool has_stream = true, bool is_directory = false)
      : name(std::move(name)), has_stream(has_stream), is_directory(is_directory) {}
  std::string name;
  bool has_stream;
  bool is_directory;
};

struct Layout {
  std::vector<Bytes> packed;
  std::vector<Block> blocks;
  std::vector<Item> items;
};

struct File {
  std::string name;
  Bytes data;
  bool is_directory = false;
};

void put_number(Bytes& out, std::uint64_t value);
void put_u32(Bytes& out, std::uint32_t value);
std::uint32_t crc32(const Bytes& data);

// Raw encoders. The LZMA2 property byte (or the LZMA five bytes) goes into `properties` when given.
Bytes encode_raw(const Bytes& data, const std::vector<lzma_filter>& filters);
Bytes lzma2(const Bytes& data, std::uint32_t dictionary = 1 << 20, Bytes* properties = nullptr);
Bytes lzma(const Bytes& data, Bytes* properties);
Bytes lzma2_properties(std::uint32_t dictionary);

Bytes header(const Layout& layout);  // kHeader ... kEnd
// Signature header, packed streams, then the next header; `encode` stores the header LZMA2-compressed.
Bytes archive(const Layout& layout, bool encode = false);
Bytes archive_with_next_header(const Bytes& packed, const Bytes& next_header, std::uint8_t major = 0,
                               std::uint8_t minor = 4);
Bytes signature_header(std::uint64_t offset, std::uint64_t size, std::uint32_t crc, std::uint8_t major = 0,
                       std::uint8_t minor = 4);

// Files with data go into one solid block of `coder` over their concatenation (LZMA2 when not given).
Layout solid(const std::vector<File>& files);

Bytes sample_data(std::size_t size, std::uint32_t seed);

}  // namespace fixture
