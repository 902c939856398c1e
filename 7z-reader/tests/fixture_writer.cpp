/*
 * Turns a Layout into the bytes of a 7z archive held in memory. solid() builds a Layout from plain
 * files by compressing their joined data; header() serialises a Layout's records; archive() joins
 * the packed streams, optionally compresses the header, and passes both to
 * archive_with_next_header(), which puts the signature header in front. The counts, sizes and CRCs
 * of a Layout are written as given and not compared with each other, so tests can also describe
 * archives that contradict themselves. The functions share no state: each one returns its bytes or
 * appends to the buffer it is given.
 */
#include "fixture_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace fixture {

// Writes the 7z variable-length number: the count of leading one bits in the first byte tells how
// many little-endian bytes follow, and the bits left in that byte hold the top of the value. For
// 150, extra becomes 1, the marker is 0x80 and the output is 80 96.
void put_number(Bytes& out, std::uint64_t value) {
  int extra = 0;
  while (extra < 8 && value >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
  // Values of 2^56 and above leave no room in the first byte, so it is all ones and eight full
  // bytes follow.
  if (extra == 8) {
    out.push_back(0xFF);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return;
  }
  const std::uint8_t marker = static_cast<std::uint8_t>(0xFF00 >> extra);
  out.push_back(static_cast<std::uint8_t>(marker | (value >> (8 * extra))));
  for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// crc32_z takes a size_t length, so large buffers need no splitting. Empty data gives 0.
std::uint32_t crc32(const Bytes& data) { return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size())); }

Bytes encode_raw(const Bytes& data, const std::vector<lzma_filter>& filters) {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::vector<lzma_filter> chain = filters;
  // liblzma finds the end of a filter chain by this terminator, so callers pass their filters
  // without it.
  chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
  if (lzma_raw_encoder(&stream, chain.data()) != LZMA_OK) throw std::runtime_error("raw encoder");
  // The output must fit in one lzma_code call, because there is no loop to supply more space. Half
  // as much again plus 4096 bytes leaves room for data that does not compress.
  Bytes out(data.size() + data.size() / 2 + 4096);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  // Runs before the result is checked, so the encoder's memory is released even when the next line
  // throws.
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("raw encode");
  return out;
}

// Picks the smallest property whose dictionary size covers the request. Sizes alternate between 2
// and 3 times a power of two: 4096, 6144, 8192 and so on. A request of 1 << 16 gives 8, since
// property 7 reaches only 49152. Property 40 covers everything above 3 << 30.
Bytes lzma2_properties(std::uint32_t dictionary) {
  for (std::uint8_t p = 0; p < 40; ++p) {
    if (((2u | (p & 1u)) << (p / 2 + 11)) >= dictionary) return {p};
  }
  return {40};
}

Bytes lzma2(const Bytes& data, std::uint32_t dictionary, Bytes* properties) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.dict_size = dictionary;
  // Raw LZMA2 output does not carry its dictionary size, so a reader has to get it from this
  // property byte.
  if (properties) *properties = lzma2_properties(dictionary);
  return encode_raw(data, {{LZMA_FILTER_LZMA2, &options}});
}

Bytes lzma(const Bytes& data, Bytes* properties) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1 << 20;
  *properties = {static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc)};
  // Completes the five property bytes: the packed lc/lp/pb byte, then the dictionary size in
  // little-endian order. `properties` must not be null here, unlike in lzma2().
  put_u32(*properties, options.dict_size);
  return encode_raw(data, {{LZMA_FILTER_LZMA1, &options}});
}

// Writes the plain header: stream information when there are packed streams or blocks, then file
// information when there are items. An empty Layout gives just 01 00.
Bytes header(const Layout& layout) {
  Bytes h{0x01};
  if (!layout.packed.empty() || !layout.blocks.empty()) {
    h.push_back(0x04);
    if (!layout.packed.empty()) {
      h.push_back(0x06);
      put_number(h, 0);
      put_number(h, layout.packed.size());
      h.push_back(0x09);
      for (const Bytes& packed : layout.packed) put_number(h, packed.size());
      h.push_back(0x00);
    }
    if (!layout.blocks.empty()) {
      h.insert(h.end(), {0x07, 0x0B});
      put_number(h, layout.blocks.size());
      h.push_back(0x00);
      for (const Block& block : layout.blocks) {
        put_number(h, block.coders.size());
        for (const Coder& coder : block.coders) {
          const bool complex = coder.inputs != 1 || coder.outputs != 1;
          // The low bits hold the id length, 0x10 announces explicit stream counts and 0x20
          // announces properties. LZMA2 with its one property byte therefore gives 0x21.
          h.push_back(static_cast<std::uint8_t>(coder.id.size() | (complex ? 0x10 : 0) |
                                                (coder.properties.empty() ? 0 : 0x20)));
          h.insert(h.end(), coder.id.begin(), coder.id.end());
          if (complex) {
            put_number(h, coder.inputs);
            put_number(h, coder.outputs);
          }
          if (!coder.properties.empty()) {
            put_number(h, coder.properties.size());
            h.insert(h.end(), coder.properties.begin(), coder.properties.end());
          }
        }
        // No count is written for the bind pairs. A reader derives it as total output streams
        // minus one, so a valid block must hold exactly that many.
        for (auto [in, out] : block.bind_pairs) {
          put_number(h, in);
          put_number(h, out);
        }
        if (block.packed_streams.size() > 1) {
          for (std::uint64_t index : block.packed_streams) put_number(h, index);
        }
      }
      h.push_back(0x0C);
      for (const Block& block : layout.blocks) {
        for (std::uint64_t size : block.unpack_sizes) put_number(h, size);
      }
      bool any_crc = false;
      for (const Block& block : layout.blocks) any_crc |= block.crc.has_value();
      if (any_crc) {
        // The zero says that not every CRC is present, so a bit vector follows, highest bit first.
        // With CRCs on the first and third of three blocks it is 0xA0, and then only those two
        // CRCs are written.
        h.insert(h.end(), {0x0A, 0x00});
        std::uint8_t bits = 0;
        for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
          if (layout.blocks[i].crc) bits |= static_cast<std::uint8_t>(0x80 >> (i % 8));
          if (i % 8 == 7 || i + 1 == layout.blocks.size()) h.push_back(std::exchange(bits, 0));
        }
        for (const Block& block : layout.blocks) {
          if (block.crc) put_u32(h, *block.crc);
        }
      }
      h.push_back(0x00);
      h.push_back(0x08);
      h.push_back(0x0D);
      for (const Block& block : layout.blocks) put_number(h, block.sub_sizes.size());
      h.push_back(0x09);
      for (const Block& block : layout.blocks) {
        // The last size is what remains of the block's unpack size: for 10, 10, 10 in a block of
        // 30, only two tens are written. Comparing i + 1 also keeps an empty list from wrapping
        // around.
        for (std::size_t i = 0; i + 1 < block.sub_sizes.size(); ++i) put_number(h, block.sub_sizes[i]);
      }
      std::vector<std::optional<std::uint32_t>> crcs;
      for (const Block& block : layout.blocks) {
        // A lone sub-stream is the whole block, so the block's CRC already covers it and the
        // format expects no second one.
        if (block.sub_sizes.size() == 1 && block.crc) continue;
        crcs.insert(crcs.end(), block.sub_crcs.begin(), block.sub_crcs.end());
      }
      if (!crcs.empty()) {
        h.insert(h.end(), {0x0A, 0x00});
        std::uint8_t bits = 0;
        for (std::size_t i = 0; i < crcs.size(); ++i) {
          if (crcs[i]) bits |= static_cast<std::uint8_t>(0x80 >> (i % 8));
          if (i % 8 == 7 || i + 1 == crcs.size()) h.push_back(std::exchange(bits, 0));
        }
        for (const auto& crc : crcs) {
          if (crc) put_u32(h, *crc);
        }
      }
      h.push_back(0x00);
    }
    h.push_back(0x00);
  }
  if (!layout.items.empty()) {
    h.push_back(0x05);
    put_number(h, layout.items.size());
    Bytes empty_stream((layout.items.size() + 7) / 8);
    std::size_t empty_count = 0;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
      if (layout.items[i].has_stream) continue;
      empty_stream[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      ++empty_count;
    }
    if (empty_count) {
      // Has one bit per item without a stream, not per item, hence the separate index k. For empty
      // file, data, directory, data, data, empty file, empty_stream is 0xA4 and empty_file is
      // 0xA0.
      Bytes empty_file((empty_count + 7) / 8, 0);
      std::size_t k = 0;
      for (const Item& item : layout.items) {
        if (item.has_stream) continue;
        if (!item.is_directory) empty_file[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
        ++k;
      }
      h.push_back(0x0E);
      put_number(h, empty_stream.size());
      h.insert(h.end(), empty_stream.begin(), empty_stream.end());
      h.push_back(0x0F);
      put_number(h, empty_file.size());
      h.insert(h.end(), empty_file.begin(), empty_file.end());
    }
    // The leading zero means the names are stored inline, and it counts towards the record size.
    // "f1" alone takes 7 bytes: the flag, two UTF-16LE units and a two-byte terminator.
    Bytes names{0x00};
    for (const Item& item : layout.items) {
      for (unsigned char c : item.name) names.insert(names.end(), {c, 0});  // ASCII names only
      names.insert(names.end(), {0, 0});
    }
    h.push_back(0x11);
    put_number(h, names.size());
    h.insert(h.end(), names.begin(), names.end());
    h.push_back(0x00);
  }
  h.push_back(0x00);
  return h;
}

// Produces 32 bytes. `offset` counts from the end of this header, and the inner CRC covers the 20
// bytes of offset, size and next-header CRC.
Bytes signature_header(std::uint64_t offset, std::uint64_t size, std::uint32_t crc, std::uint8_t major,
                       std::uint8_t minor) {
  Bytes start;
  for (int i = 0; i < 8; ++i) start.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 8; ++i) start.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  put_u32(start, crc);
  Bytes out{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, major, minor};
  put_u32(out, crc32(start));
  out.insert(out.end(), start.begin(), start.end());
  return out;
}

Bytes archive_with_next_header(const Bytes& packed, const Bytes& next_header, std::uint8_t major, std::uint8_t minor) {
  Bytes out = signature_header(packed.size(), next_header.size(), crc32(next_header), major, minor);
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), next_header.begin(), next_header.end());
  return out;
}

Bytes archive(const Layout& layout, bool encode) {
  Bytes packed;
  for (const Bytes& stream : layout.packed) packed.insert(packed.end(), stream.begin(), stream.end());
  Bytes next = header(layout);
  if (encode) {
    Bytes properties;
    const Bytes compressed = lzma2(next, 1 << 16, &properties);
    Bytes encoded{0x17, 0x06};
    // The position written just before must be the packed size without the compressed header, as
    // that stream is appended after the test's own streams further down.
    put_number(encoded, packed.size());
    put_number(encoded, 1);
    encoded.push_back(0x09);
    put_number(encoded, compressed.size());
    encoded.insert(encoded.end(), {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21, 0x01});
    encoded.insert(encoded.end(), properties.begin(), properties.end());
    encoded.push_back(0x0C);
    put_number(encoded, next.size());
    encoded.insert(encoded.end(), {0x0A, 0x01});
    // Covers the uncompressed header, so a reader can check the result after decoding it.
    put_u32(encoded, crc32(next));
    encoded.insert(encoded.end(), {0x00, 0x00});
    packed.insert(packed.end(), compressed.begin(), compressed.end());
    next = encoded;
  }
  return archive_with_next_header(packed, next);
}

Layout solid(const std::vector<File>& files) {
  Layout layout;
  Block block;
  Bytes all;
  for (const File& file : files) {
    // Directories and empty files become items only. Their data, if a directory has any, never
    // reaches the block.
    const bool has_stream = !file.is_directory && !file.data.empty();
    layout.items.emplace_back(file.name, has_stream, file.is_directory);
    if (!has_stream) continue;
    all.insert(all.end(), file.data.begin(), file.data.end());
    block.sub_sizes.push_back(file.data.size());
    block.sub_crcs.push_back(crc32(file.data));
  }
  // Without data there is no packed stream and no block, so header() writes the items alone.
  if (!all.empty()) {
    Bytes properties;
    layout.packed.push_back(lzma2(all, 1 << 20, &properties));
    block.coders.push_back({lzma2_id, properties});
    block.unpack_sizes.push_back(all.size());
    layout.blocks.push_back(block);
  }
  return layout;
}

Bytes sample_data(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  // The added 1 gives seed 0 a nonzero start; a xorshift state of zero would stay zero forever.
  // The same seed gives the same bytes on each run.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Mostly a small alphabet, so data compresses, with occasional branch opcodes for the filters.
    out[i] = (x % 7 == 0) ? static_cast<std::uint8_t>(x >> 8) : static_cast<std::uint8_t>("abcE8\xE8\xEB\x94"[x % 8]);
  }
  return out;
}

}  // namespace fixture
