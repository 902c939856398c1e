/*
 * Turns the packed streams of a 7z archive into entry data through chains of pull readers. For
 * each block the memory need is estimated first, then a chain is built over the source, either
 * linear or as a graph for BCJ2, and wrapped in a CRC check when a checksum is known. The entries
 * are cut from that chain one after another, so what a callback leaves unread is drained before
 * the next one. All chains share the one source and its position, so blocks are decoded one at a
 * time. An encoded header uses the same linear chain.
 */
#include "sevenz/decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "header_cursor.hpp"
#include "links.hpp"
#include "try.hpp"

namespace sevenz {
namespace {

using detail::fail;
using detail::fail_io;
using detail::Filter;
using detail::ReaderPtr;

// Pack positions in the header count from the end of this fixed-size header.
constexpr std::uint64_t signature_header_size = 32;
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

enum class Method { Copy, Lzma, Lzma2, Filtered, Bcj2, Refused };

// The filter field matters only when the method is Filtered.
struct MethodInfo {
  const char* name;
  std::vector<std::uint8_t> id;
  Method method;
  Filter filter = Filter::Delta;
};

// Built once and kept for the whole run, so the pointers that find_method returns stay valid.
// Refused entries are methods known by name that have no decoder here.
const std::vector<MethodInfo>& method_table() {
  static const std::vector<MethodInfo> table = {
      {"COPY", {0x00}, Method::Copy},
      {"LZMA", {0x03, 0x01, 0x01}, Method::Lzma},
      {"LZMA2", {0x21}, Method::Lzma2},
      {"PPMD", {0x03, 0x04, 0x01}, Method::Refused},
      {"BZIP2", {0x04, 0x02, 0x02}, Method::Refused},
      {"ZSTD", {0x04, 0xF7, 0x11, 0x01}, Method::Refused},
      {"BROTLI", {0x04, 0xF7, 0x11, 0x02}, Method::Refused},
      {"LZ4", {0x04, 0xF7, 0x11, 0x04}, Method::Refused},
      {"LZS", {0x04, 0xF7, 0x11, 0x05}, Method::Refused},
      {"LIZARD", {0x04, 0xF7, 0x11, 0x06}, Method::Refused},
      {"DEFLATE", {0x04, 0x01, 0x08}, Method::Refused},
      {"DEFLATE64", {0x04, 0x01, 0x09}, Method::Refused},
      {"AES256_SHA256", {0x06, 0xF1, 0x07, 0x01}, Method::Refused},
      {"BCJ_X86", {0x03, 0x03, 0x01, 0x03}, Method::Filtered, Filter::X86},
      {"BCJ_PPC", {0x03, 0x03, 0x02, 0x05}, Method::Filtered, Filter::PowerPC},
      {"BCJ_IA64", {0x03, 0x03, 0x04, 0x01}, Method::Filtered, Filter::IA64},
      {"BCJ_ARM", {0x03, 0x03, 0x05, 0x01}, Method::Filtered, Filter::Arm},
      {"BCJ_ARM64", {0x0A}, Method::Filtered, Filter::Arm64},
      {"BCJ_ARM_THUMB", {0x03, 0x03, 0x07, 0x01}, Method::Filtered, Filter::ArmThumb},
      {"BCJ_SPARC", {0x03, 0x03, 0x08, 0x05}, Method::Filtered, Filter::Sparc},
      {"BCJ_RISCV", {0x0B}, Method::Filtered, Filter::RiscV},
      {"DELTA", {0x03}, Method::Filtered, Filter::Delta},
      {"BCJ2", {0x03, 0x03, 0x01, 0x1B}, Method::Bcj2},
  };
  return table;
}

// The whole id has to match, length included: {03} is DELTA and is no prefix match for LZMA's {03,
// 01, 01}.
const MethodInfo* find_method(const Coder7z& coder) {
  for (const MethodInfo& info : method_table()) {
    if (info.id == coder.method_id) return &info;
  }
  return nullptr;
}

// Writes the bytes in decimal, so 03 04 01 becomes "[3, 4, 1]".
std::string id_list(const std::vector<std::uint8_t>& id) {
  std::string out = "[";
  for (std::size_t i = 0; i < id.size(); ++i) out += (i ? ", " : "") + std::to_string(id[i]);
  return out + "]";
}

std::unexpected<Archive7zError> unsupported_method(std::string text) {
  Archive7zError error = Archive7zError::of(Archive7zErrorKind::UnsupportedCompressionMethod);
  error.text = std::move(text);
  return std::unexpected(error);
}

std::unexpected<Archive7zError> memory_limited(std::uint64_t limit, std::uint64_t actual) {
  Archive7zError error = Archive7zError::of(Archive7zErrorKind::MaxMemLimited);
  error.max_kb = limit;
  error.actaul_kb = actual;
  return std::unexpected(error);
}

std::unexpected<Archive7zError> unsupported(std::string text) {
  Archive7zError error = Archive7zError::of(Archive7zErrorKind::Unsupported);
  error.text = std::move(text);
  return std::unexpected(error);
}

// Sticks at the maximum instead of wrapping, so a huge sum cannot pass as a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

// Byte 0 holds the literal and position settings; bytes 1 to 4 are the dictionary size,
// little-endian, so 00 00 00 01 means 16 MiB. The top byte is widened to unsigned before its shift
// because a shift by 24 could overflow a signed int.
Result<std::uint32_t> lzma_dictionary(const Coder7z& coder) {
  if (coder.properties.size() < 5) return fail("LZMA properties too short");
  const auto& p = coder.properties;
  return static_cast<std::uint32_t>(p[1] | (p[2] << 8) | (p[3] << 16)) | (static_cast<std::uint32_t>(p[4]) << 24);
}

struct Lzma2Dictionary {
  std::uint32_t size;
  std::uint64_t kb;
};

// The low bit of the property picks a mantissa of 2 or 3 and the rest an exponent: 24 gives 2 <<
// 23 = 16 MiB, 25 gives 3 << 23 = 24 MiB. The kb value adds 104 KB on top of the dictionary.
Result<Lzma2Dictionary> lzma2_dictionary(const Coder7z& coder) {
  if (coder.properties.empty()) return fail("LZMA2 properties too short");
  const std::uint8_t p = coder.properties[0];
  if (p >= 64) return fail("Unsupported LZMA2 property bits");
  if (p > 40) return fail("Dictionary larger than 4GiB maximum size");
  // The formula would need 2 << 31 here, which does not fit 32 bits, so the largest size is
  // written out. Its kb value is 4194303 + 104.
  if (p == 40) return Lzma2Dictionary{0xFFFFFFFF, 4194407};
  const std::uint32_t size = (2u | (p & 1u)) << (p / 2 + 11);
  return Lzma2Dictionary{size, size / 1024 + 104};
}

// Gives one coder's share of the block estimate, with fixed amounts for filters and BCJ2. Methods
// that are unknown or refused fail here, and decode_block calls the estimate before it builds a
// chain.
Result<std::uint64_t> coder_memory_kb(const Coder7z& coder) {
  const MethodInfo* info = find_method(coder);
  if (!info || info->method == Method::Refused) return unsupported_method(id_list(coder.method_id));
  switch (info->method) {
    case Method::Copy:
      return 0;
    case Method::Filtered:
      return 1024;
    case Method::Bcj2:
      return 4096;
    case Method::Lzma: {
      TRY_ASSIGN(dictionary, lzma_dictionary(coder));
      // Rounds up to whole KB and adds 64: a 16 MiB dictionary counts as 16384 + 64 = 16448.
      return (static_cast<std::uint64_t>(dictionary) + 1023) / 1024 + 64;
    }
    case Method::Lzma2: {
      TRY_ASSIGN(dictionary, lzma2_dictionary(coder));
      return dictionary.kb;
    }
    case Method::Refused:
      break;
  }
  return unsupported_method(id_list(coder.method_id));
}

// Lets a callback treat entries without data like any other: its first read reports the end.
class EmptyReader final : public ByteReader {
 public:
  IoResult<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
};

// At most `size` bytes of another reader: the packed stream of a simple block, read sequentially from one
// seek, or one entry's bytes of a block's chain (the next entry continues where this one ends).
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(ByteReader& inner, std::uint64_t size) : inner_(inner), remaining_(size) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (remaining_ == 0 || out.empty()) return 0;
    // The request is cut to what remains, so the inner reader is never moved past the limit and
    // the following entry's bytes stay in place.
    auto n = inner_.read(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_))));
    if (n) remaining_ -= *n;
    return n;
  }

 private:
  ByteReader& inner_;
  std::uint64_t remaining_;
};

// A window over one packed stream of a multi-input block; its inputs interleave, so every read seeks.
class BoundedArchiveReader final : public ByteReader {
 public:
  BoundedArchiveReader(ArchiveSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), position_(start), end_(end) {}

  // Keeps its own position because the other windows of the block move the shared source between
  // two reads.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (position_ >= end_ || out.empty()) return 0;
    if (auto moved = source_.seek(position_); !moved) return std::unexpected(moved.error());
    auto n = source_.read(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - position_))));
    if (n) position_ += *n;
    return n;
  }

 private:
  ArchiveSource& source_;
  std::uint64_t position_;
  std::uint64_t end_;
};

// Adds up the CRC as bytes pass through and compares it in the read that completes the checked
// size. On a mismatch that read returns an error in place of its bytes, though earlier parts have
// already reached the caller.
class CrcVerifyingReader final : public ByteReader {
 public:
  CrcVerifyingReader(ByteReader& inner, std::uint64_t size, std::uint32_t expected)
      : inner_(inner), remaining_(size), expected_(expected) {}

  // Past the checked size the inner reader speaks for itself, so whoever reads on sees what follows.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (remaining_ == 0) return inner_.read(out);
    auto n = inner_.read(out);
    if (!n || *n == 0) return n;
    remaining_ -= std::min<std::uint64_t>(*n, remaining_);
    crc_ = crc32_z(crc_, out.data(), *n);
    if (remaining_ == 0 && static_cast<std::uint32_t>(crc_) != expected_) {
      // The last field sets checksum_failed, which tells this error apart from other failures of
      // kind Other.
      return std::unexpected(IoError{IoErrorKind::Other, "checksum mismatch", {}, true});
    }
    return n;
  }

 private:
  ByteReader& inner_;
  std::uint64_t remaining_;
  std::uint32_t expected_;
  uLong crc_ = 0;
};

// Owns the reader it verifies, for chains that end in a check.
class OwningCrcReader final : public ByteReader {
 public:
  OwningCrcReader(ReaderPtr inner, std::uint64_t size, std::uint32_t expected)
      : inner_(std::move(inner)), check_(*inner_, size, expected) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return check_.read(out); }

 private:
  // Must stay declared before check_, which is built from a reference to the reader held here.
  ReaderPtr inner_;
  CrcVerifyingReader check_;
};

// Wraps the input in the decoder for one coder and passes ownership on, so the returned reader
// holds everything beneath it. COPY adds no layer and returns the input itself.
Result<ReaderPtr> build_decoder_chain(ReaderPtr input, std::uint64_t unpack_size, const Coder7z& coder,
                                      const std::string& password, std::uint64_t limit_kb) {
  const MethodInfo* info = find_method(coder);
  if (!info) return unsupported_method(id_list(coder.method_id));
  detail::LzmaSettings settings;
  switch (info->method) {
    case Method::Copy:
      return input;
    case Method::Filtered: {
      // The DELTA property stores the distance minus one: 3 means a distance of 4, and no property
      // means 1.
      const unsigned distance = coder.properties.empty() ? 1u : coder.properties[0] + 1u;
      return detail::make_filter_reader(std::move(input), info->filter, distance);
    }
    case Method::Lzma: {
      TRY_ASSIGN(dictionary, lzma_dictionary(coder));
      if (limit_kb * 1024 < dictionary) {  // the limit is at most 256 MiB in KB: no overflow
        return memory_limited(limit_kb, (static_cast<std::uint64_t>(dictionary) + 1023) / 1024);
      }
      settings = {false, coder.properties[0], dictionary};
      break;
    }
    case Method::Lzma2: {
      TRY_ASSIGN(dictionary, lzma2_dictionary(coder));
      if (dictionary.kb > limit_kb) return memory_limited(limit_kb, dictionary.kb);
      // An LZMA2 stream carries its literal and position settings in its own chunks, so the
      // property byte is passed as 0.
      settings = {true, 0, dictionary.size};
      break;
    }
    // BCJ2 needs four inputs and cannot be a link in a one-input chain; resolve_bind_pairs builds
    // it instead.
    case Method::Bcj2:
    case Method::Refused:
      return unsupported_method(info->name);
  }
  auto reader = detail::make_lzma_reader(std::move(input), unpack_size, settings);
  if (reader) return std::move(*reader);
  // Once a password was supplied, a decoder that cannot start is reported as a possible wrong
  // password, with the I/O error kept inside.
  if (password.empty()) return fail_io(reader.error());
  Archive7zError error = Archive7zError::of(Archive7zErrorKind::MaybeBadPassword);
  error.io = reader.error();
  return std::unexpected(error);
}

// Builds the chain of a block whose coders each have one input and one output.
Result<ReaderPtr> build_simple_chain(ReaderPtr input, const Block7z& block, const std::string& password,
                                     std::uint64_t limit_kb, const char* multi_stream_message, bool multi_is_other) {
  for (std::uint64_t index : block.ordered_coders()) {
    const Coder7z& coder = block.coders[index];
    if (coder.num_in_streams != 1 || coder.num_out_streams != 1) {
      return multi_is_other ? fail(multi_stream_message) : unsupported(multi_stream_message);
    }
    const std::uint64_t size = index < block.unpack_sizes.size() ? block.unpack_sizes[index] : 0;
    // The reader built so far becomes the input of the next decoder, so after the loop the
    // outermost one yields the block's final data.
    TRY_ASSIGN(next, build_decoder_chain(std::move(input), size, coder, password, limit_kb));
    input = std::move(next);
  }
  return input;
}

// Without a checksum the chain is returned unchanged. Otherwise the check spans the size of the
// block's unbound output.
ReaderPtr verified(ReaderPtr chain, const Block7z& block, std::optional<std::uint64_t> crc) {
  if (!crc) return chain;
  return std::make_unique<OwningCrcReader>(std::move(chain), block.unpack_size(), static_cast<std::uint32_t>(*crc));
}

// The decoder graph of a block with more inputs than outputs (BCJ2).
struct MultiInputBlock {
  const Block7z& block;
  ArchiveSource& source;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // [start, end) per packed stream
  // The number of each coder's first input stream, counted across the block.
  std::vector<std::uint64_t> first_input;
  const std::string& password;
  std::uint64_t limit_kb;

  Result<ReaderPtr> resolve_bind_pairs(std::uint64_t coder_index, std::uint64_t depth);
  Result<ReaderPtr> resolve_in_stream(std::uint64_t stream, std::uint64_t depth);
};

// Builds the reader for one coder's output by first building its inputs, walking back from the
// output towards the packed streams. The depth grows by one per coder, and a path without a cycle
// has no more steps than there are coders, so a larger depth means that the graph loops.
Result<ReaderPtr> MultiInputBlock::resolve_bind_pairs(std::uint64_t c, std::uint64_t depth) {
  if (depth > block.coders.size()) return fail("cyclic coder bind-pair graph");
  if (c >= block.coders.size() || c >= 32 || c >= first_input.size() || c >= block.unpack_sizes.size()) {
    return fail("in_stream_index out of range");
  }
  const Coder7z& coder = block.coders[c];
  const std::uint64_t unpack_size = block.unpack_sizes[c];
  if (coder.num_in_streams == 1) {
    TRY_ASSIGN(input, resolve_in_stream(first_input[c], depth + 1));
    return build_decoder_chain(std::move(input), unpack_size, coder, password, limit_kb);
  }
  const MethodInfo* info = find_method(coder);
  if (!info || info->method != Method::Bcj2)
    return unsupported("Unsupported multi-input coder: " + id_list(coder.method_id));
  if (coder.num_in_streams != 4) return fail("BCJ2 coder must declare exactly four input streams");
  std::array<ReaderPtr, 4> inputs;
  for (std::uint64_t k = 0; k < 4; ++k) {
    // The order of the inputs matters: make_bcj2_reader takes the main, call, jump and range coder
    // streams in that sequence.
    TRY_ASSIGN(input, resolve_in_stream(first_input[c] + k, depth + 1));
    inputs[k] = std::move(input);
  }
  return detail::make_bcj2_reader(std::move(inputs), unpack_size);
}

// An input is fed either by a packed stream, which gets a window on the file, or by another
// coder's output, found through its bind pair. An input with neither is an error.
Result<ReaderPtr> MultiInputBlock::resolve_in_stream(std::uint64_t stream, std::uint64_t depth) {
  for (std::size_t k = 0; k < block.packed_streams.size(); ++k) {
    if (block.packed_streams[k] == stream) {
      return std::make_unique<BoundedArchiveReader>(source, windows[k].first, windows[k].second);
    }
  }
  if (auto pair = block.find_bind_pair_for_in_stream(stream)) return resolve_bind_pairs(pair->out_index, depth);
  return fail("Couldn't find bind pair for stream " + std::to_string(stream));
}

Result<ReaderPtr> build_multi_input_chain(Archive7zReader& reader, std::size_t block_index, std::uint64_t limit_kb) {
  const Archive7z& archive = reader.archive;
  const Block7z& block = archive.blocks[block_index];
  // Each sum of file positions is checked before it is made, since a wrapped one would point at
  // unrelated bytes.
  if (archive.pack_position > max_u64 - signature_header_size) return fail("pack position out of range");
  const std::uint64_t base = signature_header_size + archive.pack_position;
  MultiInputBlock graph{block, *reader.source, {}, {}, reader.password, limit_kb};
  for (std::size_t k = 0; k < block.packed_streams.size(); ++k) {
    // Pack streams are numbered across the whole archive, so the block's first one is added to k.
    const std::uint64_t g = archive.stream_map.block_first_pack_stream[block_index] + k;
    const std::uint64_t offset = archive.stream_map.pack_stream_offsets[g];
    if (offset > max_u64 - base) return fail("pack stream offset out of range");
    const std::uint64_t start = base + offset;
    if (archive.pack_sizes[g] > max_u64 - start) return fail("pack stream size out of range");
    // With pack position 0, offset 100 and size 50, the window is 132 to 182.
    graph.windows.emplace_back(start, start + archive.pack_sizes[g]);
  }
  // Gives each coder its first input number: coders with 4, 1, 1 and 1 inputs start at 0, 4, 5 and
  // 6.
  std::uint64_t input = 0;
  for (const Coder7z& coder : block.coders) {
    graph.first_input.push_back(input);
    input += coder.num_in_streams;  // bounded by the header size when parsed
  }
  std::optional<std::uint64_t> main_coder;
  // An output number is used as a coder index from here on, so it has to be below the coder count.
  for (const BindPair& pair : block.bind_pairs) {
    if (pair.out_index >= block.coders.size()) return fail("bind pair out index exceeds coder count");
  }
  // The coder whose output feeds no other coder yields the block's data, and the graph is built
  // back from it. If all outputs are bound, coder 0 is tried and the depth check ends any loop.
  for (std::uint64_t c = 0; c < block.coders.size() && !main_coder; ++c) {
    if (!block.find_bind_pair_for_out_stream(c)) main_coder = c;
  }
  TRY_ASSIGN(chain, graph.resolve_bind_pairs(main_coder.value_or(0), 0));
  return verified(std::move(chain), block, block.has_crc ? std::optional(block.crc) : std::nullopt);
}

// Prefers the block's own checksum. A block with a single sub-stream may have its checksum
// recorded there instead, and as that sub-stream is the whole block it serves equally well. With
// several sub-streams there is no block checksum, and hand_out checks entries by their own.
std::optional<std::uint64_t> simple_block_crc(const Archive7z& archive, std::size_t block_index) {
  const Block7z& block = archive.blocks[block_index];
  if (block.has_crc) return block.crc;
  if (block.num_unpack_sub_streams == 1 && archive.sub_streams) {
    const std::uint64_t first = archive.stream_map.block_first_sub_stream[block_index];
    if (archive.sub_streams->digests.contains(first)) return archive.sub_streams->crcs[first];
  }
  return std::nullopt;
}

Result<ReaderPtr> build_simple_block_chain(Archive7zReader& reader, std::size_t block_index, std::uint64_t limit_kb) {
  const Archive7z& archive = reader.archive;
  const Block7z& block = archive.blocks[block_index];
  const std::uint64_t first_pack = archive.stream_map.block_first_pack_stream[block_index];
  if (first_pack >= archive.pack_sizes.size()) return fail("block has no packed stream");
  const std::uint64_t offset = archive.stream_map.pack_stream_offsets[first_pack];
  // The second test relies on the first: without it the subtraction of pack_position could wrap.
  if (archive.pack_position > max_u64 - signature_header_size ||
      offset > max_u64 - signature_header_size - archive.pack_position) {
    return fail("block offset out of range");
  }
  // One seek serves the whole block, as LimitedReader reads from wherever the source stands.
  // Nothing else may move the source until the block is done.
  if (auto moved = reader.source->seek(signature_header_size + archive.pack_position + offset); !moved) {
    return fail_io(moved.error());
  }
  ReaderPtr input = std::make_unique<LimitedReader>(*reader.source, archive.pack_sizes[first_pack]);
  TRY_ASSIGN(chain, build_simple_chain(std::move(input), block, reader.password, limit_kb,
                                       "Multi input/output stream coders are not supported", false));
  return verified(std::move(chain), block, simple_block_crc(archive, block_index));
}

// Reads and drops what the callback left of an entry, so the next entry starts at its own first byte.
Result<void> drain(ByteReader& reader) {
  std::vector<std::uint8_t> sink(1 << 16);
  for (;;) {
    auto n = reader.read(sink);
    if (!n) return fail_io(n.error());
    if (*n == 0) return {};
  }
}

// The block must end where its last entry ends: bytes past it were never declared by any entry.
Result<void> expect_end(ByteReader& chain) {
  std::uint8_t extra = 0;
  auto n = chain.read(std::span(&extra, 1));
  if (!n) return fail_io(n.error());
  if (*n != 0) return fail("block data continues past its last entry");
  return {};
}

// Limits the callback to the entry's own bytes and adds a CRC check when the entry has one. A
// callback error is returned at once, without draining, and ends the whole pass.
Result<void> hand_out(const Entry7z& entry, ByteReader* chain, const EntryCallback& callback) {
  if (!chain || !entry.has_stream || entry.size == 0) {
    EmptyReader empty;
    return callback(entry, empty);
  }
  LimitedReader data(*chain, entry.size);
  if (!entry.has_crc) {
    TRY(callback(entry, data));
    return drain(data);
  }
  CrcVerifyingReader checked(data, entry.size, static_cast<std::uint32_t>(entry.crc));
  TRY(callback(entry, checked));
  // Draining through the checking reader, not the limited one, lets the CRC cover the bytes that
  // the callback did not read.
  return drain(checked);
}

// Decodes one block and hands out its entries from a single chain, so they have to be taken in
// order.
Result<void> decode_block(Archive7zReader& reader, std::size_t b, std::uint64_t limit_kb,
                          const EntryCallback& callback) {
  const Archive7z& archive = reader.archive;
  const Block7z& block = archive.blocks[b];
  // Comes before the chain is built, so a block over the limit fails before any of its decoders is
  // created.
  TRY(estimate_block_memory(block, limit_kb));
  if (b >= archive.stream_map.block_first_entry.size()) return fail("block has no entries in the stream map");
  // Coders with one input and one output give equal totals and take the linear path. A BCJ2 coder
  // with four inputs and one output tips the balance to the graph.
  TRY_ASSIGN(chain, block.total_output_streams >= block.total_input_streams
                        ? build_simple_block_chain(reader, b, limit_kb)
                        : build_multi_input_chain(reader, b, limit_kb));
  // Entries without data may sit between the files of a block: count the streamed ones, not positions.
  std::uint64_t streamed = 0;
  // For a block with two sub-streams and the entries file, directory, file, the count goes 1, 1, 2
  // and the loop ends after the third.
  for (std::size_t i = archive.stream_map.block_first_entry[b];
       i < archive.entries.size() && streamed < block.num_unpack_sub_streams; ++i) {
    const Entry7z& entry = archive.entries[i];
    if (entry.has_stream) ++streamed;
    TRY(hand_out(entry, chain.get(), callback));
  }
  return expect_end(*chain);
}

}  // namespace

// Adds up all coders because the readers of a chain exist at the same time. For example, BCJ2 with
// one 16 MiB LZMA coder comes to 4096 + 16448 = 20544 KB. The sum is tested after each coder, so
// the reported figure may leave out later ones.
Result<void> estimate_block_memory(const Block7z& block, std::uint64_t limit_kb) {
  if (block.coders.size() > max_coders) return fail("Too many coders for launcher budget");
  std::uint64_t sum = 0;
  for (const Coder7z& coder : block.coders) {
    TRY_ASSIGN(kb, coder_memory_kb(coder));
    sum = saturating_add(sum, kb);
    if (sum > limit_kb) return memory_limited(limit_kb, sum);
  }
  return {};
}

Result<void> for_each_entries(Archive7zReader& reader, std::uint64_t memory_limit_kb, const EntryCallback& callback) {
  // A limit of 0 becomes 1, and nothing above 256 MiB is granted whatever the caller asks for.
  const std::uint64_t limit_kb = std::clamp<std::uint64_t>(memory_limit_kb, 1, max_memory_limit_kb);
  const Archive7z& archive = reader.archive;
  for (std::size_t b = 0; b < archive.blocks.size(); ++b) TRY(decode_block(reader, b, limit_kb, callback));
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    // Entries that belong to a block were left to decode_block; the others come last, with an
    // empty reader.
    if (i < archive.stream_map.entry_block.size() && archive.stream_map.entry_block[i]) continue;
    TRY(hand_out(archive.entries[i], nullptr, callback));
  }
  return {};
}

// Parses the streams info that describes the packed header into the archive, then returns a reader
// that decodes its first block. Nothing is held of the header in memory here; the caller reads it
// from the result. The reader refers to the source, which has to outlive it and must not be moved
// elsewhere meanwhile.
Result<EncodedHeader> read_encoded_header(std::span<const std::uint8_t> streams_info, ArchiveSource& source,
                                          Archive7z& archive, const std::string& password,
                                          std::uint64_t next_header_size) {
  detail::HeaderCursor cursor(streams_info);
  TRY(detail::read_streams_info(cursor, archive, next_header_size));
  if (archive.blocks.empty()) return fail("no blocks, can't read encoded header");
  if (archive.pack_position > max_u64 - signature_header_size) return fail("pack position out of range");
  if (archive.pack_sizes.empty()) return fail("no packed streams, can't read encoded header");
  if (auto moved = source.seek(signature_header_size + archive.pack_position); !moved) return fail_io(moved.error());
  const Block7z& block = archive.blocks.front();
  // The fixed header limit applies here, not the one a caller passes for entries.
  TRY(estimate_block_memory(block, header_memory_limit_kb));
  const std::uint64_t size = block.unpack_size();
  // Checked before the chain is built, so an oversized header is refused on its declared size
  // alone.
  if (size > max_header_size) return fail("Decoded header exceeds launcher memory limit");
  ReaderPtr input = std::make_unique<LimitedReader>(source, archive.pack_sizes.front());
  TRY_ASSIGN(chain, build_simple_chain(std::move(input), block, password, header_memory_limit_kb,
                                       "Multi input/output stream coders are not yet supported", true));
  return EncodedHeader{verified(std::move(chain), block, block.has_crc ? std::optional(block.crc) : std::nullopt),
                       size};
}

}  // namespace sevenz
