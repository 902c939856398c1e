// The header records and the stream map. Every count is checked against the header size before anything is
// allocated for it, so a forged count cannot make the parser reserve more than the header itself could carry.
#include <algorithm>
#include <limits>
#include <string>

#include "header_cursor.hpp"
#include "try.hpp"

namespace sevenz {
namespace {

using detail::fail;
using detail::HeaderCursor;

// Record tags, one byte in the header. The readers below take a tag, handle the record it
// announces and then take the next one; kEnd closes a record.
enum Id : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kStartPos = 0x18,
};

std::unexpected<Archive7zError> count_exceeds(const char* label, std::uint64_t count, std::uint64_t bound) {
  return fail(std::string(label) + " (" + std::to_string(count) + ") exceeds the available input (" +
              std::to_string(bound) + " bytes)");
}

// A count equal to the bound is accepted. A failed read is passed on untouched, since the
// comparison runs only when there is a value.
Result<std::uint64_t> checked_count(HeaderCursor& cursor, const char* label, std::uint64_t bound) {
  auto count = cursor.read_number();
  if (count && *count > bound) return count_exceeds(label, *count, bound);
  return count;
}

// Reads the sizes and optional checksums of the packed streams. Both lists are sized first, so a
// missing kSize or kCRC section leaves zeros; pack_crcs_defined tells a real checksum of zero from
// an absent one.
Result<void> read_pack_info(HeaderCursor& cursor, Archive7z& archive, std::uint64_t available) {
  TRY_ASSIGN(position, cursor.read_number());
  TRY_ASSIGN(count, checked_count(cursor, "num pack streams", available));
  archive.pack_position = position;
  archive.pack_sizes.assign(count, 0);
  archive.pack_crcs.assign(count, 0);
  archive.pack_crcs_defined = BitSet{};
  TRY_ASSIGN(id, cursor.byte());
  if (id == kSize) {
    for (auto& size : archive.pack_sizes) {
      TRY_ASSIGN(value, cursor.read_number());
      size = value;
    }
    TRY_ASSIGN(next, cursor.byte());
    // TRY_ASSIGN introduces a new variable, so the tag goes through `next` before it replaces id.
    id = next;
  }
  if (id == kCRC) {
    TRY_ASSIGN(defined, cursor.read_all_or_bits(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!defined.contains(i)) continue;
      TRY_ASSIGN(crc, cursor.u32());
      archive.pack_crcs[i] = crc;
    }
    archive.pack_crcs_defined = std::move(defined);
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(Archive7zError::terminated(Archive7zErrorKind::BadTerminatedPackInfo, id));
  return {};
}

// Reads one block: its coders, the pairs that connect them, and the inputs fed directly from
// packed streams. Stream indexes run across all coders of the block, not per coder.
Result<Block7z> read_block(HeaderCursor& cursor, std::uint64_t available) {
  Block7z block;
  TRY_ASSIGN(num_coders, checked_count(cursor, "num coders", std::min(available, max_coders)));
  for (std::uint64_t i = 0; i < num_coders; ++i) {
    Coder7z coder;
    TRY_ASSIGN(flags, cursor.byte());
    // The low four bits of flags give the length of the method id, 0x10 announces explicit stream
    // counts and 0x20 announces properties. So 0x23 means a three-byte id, the default stream
    // counts and a properties field.
    TRY_ASSIGN(id, cursor.take(flags & 0x0F));
    coder.method_id.assign(id.begin(), id.end());
    if (flags & 0x10) {
      TRY_ASSIGN(in, cursor.read_number());
      TRY_ASSIGN(out, cursor.read_number());
      coder.num_in_streams = in;
      coder.num_out_streams = out;
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The first two tests must come first: they guarantee that the sums in the last two cannot
    // wrap.
    if (coder.num_in_streams > max - block.total_input_streams ||
        coder.num_out_streams > max - block.total_output_streams ||
        block.total_input_streams + coder.num_in_streams > available ||
        block.total_output_streams + coder.num_out_streams > available) {
      return fail("coder stream counts exceed available input");
    }
    block.total_input_streams += coder.num_in_streams;
    block.total_output_streams += coder.num_out_streams;
    if (flags & 0x20) {
      TRY_ASSIGN(size, checked_count(cursor, "properties size", available));
      TRY_ASSIGN(properties, cursor.take(size));
      coder.properties.assign(properties.begin(), properties.end());
    }
    block.coders.push_back(std::move(coder));
    if (flags & 0x80) {
      return fail(
          "Alternative methods are unsupported, please report. The reference implementation doesn't "
          "support them either.");
    }
  }
  // Also catches a block without coders, whose totals are both zero.
  if (block.total_output_streams == 0) return fail("Total output streams can't be 0");
  // One output is the block's result and the others feed another coder, so n outputs come with n -
  // 1 pairs. Four coders with one output apiece have three pairs.
  for (std::uint64_t i = 0; i + 1 < block.total_output_streams; ++i) {
    TRY_ASSIGN(in, cursor.read_number());
    TRY_ASSIGN(out, cursor.read_number());
    if (in >= block.total_input_streams || out >= block.total_output_streams) {
      return fail("bind pair references an out-of-range stream");
    }
    block.bind_pairs.push_back({in, out});
  }
  // Keeps the subtraction below from wrapping to a huge count.
  if (block.total_input_streams < block.bind_pairs.size()) {
    return fail("Total input streams can't be less than the number of bind pairs");
  }
  const std::uint64_t num_packed = block.total_input_streams - block.bind_pairs.size();
  // A single packed stream has no index in the header. It belongs to the first input that no pair
  // feeds, so two one-in, one-out coders joined by a pair leave exactly one such input.
  if (num_packed == 1) {
    std::uint64_t index = 0;
    while (index < block.total_input_streams && block.find_bind_pair_for_in_stream(index)) ++index;
    if (index == block.total_input_streams) return fail("Couldn't find stream's bind pair index");
    block.packed_streams.push_back(index);
  } else {
    // With several packed streams the indexes are listed, in the order in which the streams are
    // stored.
    for (std::uint64_t i = 0; i < num_packed; ++i) {
      TRY_ASSIGN(index, cursor.read_number());
      block.packed_streams.push_back(index);
    }
  }
  return block;
}

// Reads the blocks in passes, because the header lists all block definitions first, then all
// unpack sizes, then the optional checksums.
Result<void> read_unpack_info(HeaderCursor& cursor, Archive7z& archive, std::uint64_t available) {
  TRY_ASSIGN(id, cursor.byte());
  if (id != kFolder) return fail("Expected kFolder, got " + std::to_string(id));
  TRY_ASSIGN(num_blocks, checked_count(cursor, "num blocks", std::min(available, max_blocks)));
  TRY_ASSIGN(external, cursor.byte());
  if (external != 0) return std::unexpected(Archive7zError::of(Archive7zErrorKind::ExternalUnsupported));
  archive.blocks.clear();
  archive.blocks.reserve(num_blocks);
  for (std::uint64_t i = 0; i < num_blocks; ++i) {
    TRY_ASSIGN(block, read_block(cursor, available));
    archive.blocks.push_back(std::move(block));
  }
  TRY_ASSIGN(sizes_id, cursor.byte());
  if (sizes_id != kCodersUnpackSize) return fail("Expected kCodersUnpackSize, got " + std::to_string(sizes_id));
  for (Block7z& block : archive.blocks) {
    block.unpack_sizes.reserve(std::min(available, block.total_output_streams));
    // One size per output stream, including the intermediate ones that feed another coder.
    for (std::uint64_t i = 0; i < block.total_output_streams; ++i) {
      TRY_ASSIGN(size, cursor.read_number());
      block.unpack_sizes.push_back(size);
    }
  }
  TRY_ASSIGN(next, cursor.byte());
  if (next == kCRC) {
    TRY_ASSIGN(defined, cursor.read_all_or_bits(num_blocks));
    for (std::uint64_t i = 0; i < num_blocks; ++i) {
      // A block without a defined checksum takes no bytes here and keeps has_crc as it was.
      if (!defined.contains(i)) continue;
      TRY_ASSIGN(crc, cursor.u32());
      archive.blocks[i].crc = crc;
      archive.blocks[i].has_crc = true;
    }
    TRY_ASSIGN(after, cursor.byte());
    next = after;
  }
  if (next != kEnd) return std::unexpected(Archive7zError::of(Archive7zErrorKind::BadTerminatedUnpackInfo));
  return {};
}

// Splits the output of the blocks into single files, with a size and a checksum for each. The
// result is collected in a local value and stored at the end, so an error leaves
// archive.sub_streams as it was.
Result<void> read_sub_streams_info(HeaderCursor& cursor, Archive7z& archive, std::uint64_t available) {
  // Without a kNumUnpackStream section a block holds one stream.
  for (Block7z& block : archive.blocks) block.num_unpack_sub_streams = 1;
  TRY_ASSIGN(id, cursor.byte());
  if (id == kNumUnpackStream) {
    std::uint64_t total = 0;
    for (Block7z& block : archive.blocks) {
      TRY_ASSIGN(count, checked_count(cursor, "numStreams", available));
      total += count;  // both terms are at most the header size: no overflow
      // The limit covers the sum as well, since the sum decides how large the lists below become.
      if (total > available) return fail("total unpack streams exceeds available input");
      block.num_unpack_sub_streams = count;
    }
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  SubStreams sub_streams;
  std::uint64_t total_sub_streams = 0;
  for (const Block7z& block : archive.blocks) total_sub_streams += block.num_unpack_sub_streams;
  for (const Block7z& block : archive.blocks) {
    if (block.num_unpack_sub_streams == 0) continue;
    std::uint64_t sum = 0;
    if (id == kSize) {
      // The last size is not stored but derived from the block. A block of 100 bytes with three
      // streams and the stored sizes 30 and 50 gives 30, 50 and 20.
      for (std::uint64_t i = 1; i < block.num_unpack_sub_streams; ++i) {
        TRY_ASSIGN(size, cursor.read_number());
        // Checks before adding, because a wrapped sum could pass the comparison with block_size.
        if (size > std::numeric_limits<std::uint64_t>::max() - sum) return fail("sub-stream size sum overflow");
        sum += size;
        sub_streams.unpack_sizes.push_back(size);
      }
    }
    const std::uint64_t block_size = block.unpack_size();
    // Without this the remainder pushed next would wrap.
    if (block_size < sum) return fail("sum of unpack sizes of block exceeds total unpack size");
    sub_streams.unpack_sizes.push_back(block_size - sum);
  }
  if (id == kSize) {
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  std::uint64_t num_digests = 0;
  for (const Block7z& block : archive.blocks) {
    // A block with one stream and its own checksum is left out of the digest list, since the
    // block's checksum already covers that stream.
    if (!(block.num_unpack_sub_streams == 1 && block.has_crc)) num_digests += block.num_unpack_sub_streams;
  }
  sub_streams.crcs.assign(total_sub_streams, 0);
  if (id == kCRC) {
    TRY_ASSIGN(defined, cursor.read_all_or_bits(num_digests));
    std::vector<std::uint64_t> read_crcs(num_digests, 0);
    for (std::uint64_t i = 0; i < num_digests; ++i) {
      if (!defined.contains(i)) continue;
      TRY_ASSIGN(crc, cursor.u32());
      read_crcs[i] = crc;
    }
    // Two counters, because the digest list skips streams that the output list contains. If block
    // A has one stream with a block checksum and block B has three streams, A is stream 0, while B
    // uses digests 0 to 2 for streams 1 to 3.
    std::uint64_t next_digest = 0;
    std::uint64_t stream = 0;
    for (const Block7z& block : archive.blocks) {
      if (block.num_unpack_sub_streams == 1 && block.has_crc) {
        sub_streams.digests.insert(stream);
        sub_streams.crcs[stream++] = block.crc;
        continue;
      }
      for (std::uint64_t i = 0; i < block.num_unpack_sub_streams; ++i, ++stream, ++next_digest) {
        if (defined.contains(next_digest)) sub_streams.digests.insert(stream);
        // Stored even when undefined, as zero; sub_streams.digests decides whether the value
        // counts.
        sub_streams.crcs[stream] = read_crcs[next_digest];
      }
    }
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(Archive7zError::of(Archive7zErrorKind::BadTerminatedSubStreamsInfo));
  archive.sub_streams = std::move(sub_streams);
  return {};
}

// Splits little-endian UTF-16 at its zero units and converts each name to UTF-8. Two zero units in
// a row give an empty name, and an odd byte at the end is ignored.
Result<std::vector<std::string>> decode_names(std::span<const std::uint8_t> data) {
  std::vector<std::string> names;
  std::string name;
  bool open = false;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0) {
      names.push_back(std::move(name));
      // A moved-from string has unspecified content, so it must be cleared before the next name is
      // built in it.
      name.clear();
      open = false;
      continue;
    }
    open = true;
    std::uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < data.size()) {
      const std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98
        // 80. The extra step passes over the low half.
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A valid pair has been combined by now, so a value still in this range has no partner.
    if (code >= 0xD800 && code <= 0xDFFF) return fail("invalid utf-16: lone surrogate found");
    if (code < 0x80) {
      name += static_cast<char>(code);
    } else if (code < 0x800) {
      name += static_cast<char>(0xC0 | (code >> 6));
      name += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      name += static_cast<char>(0xE0 | (code >> 12));
      name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      name += static_cast<char>(0xF0 | (code >> 18));
      name += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // Keeps a last name that has no zero unit after it; `open` avoids adding an empty name when the
  // data ends with its terminator.
  if (open) names.push_back(std::move(name));
  return names;
}

// Times and attributes: an all-defined vector, an external byte, then one value per defined entry.
template <typename Apply>
Result<void> read_defined_values(HeaderCursor& cursor, std::size_t count, const char* label, bool wide, Apply apply) {
  // Entries whose bit is clear take no bytes in the value list, so apply() runs for defined
  // entries alone. `wide` selects 8-byte values for times and 4-byte values for attributes.
  TRY_ASSIGN(defined, cursor.read_all_or_bits(count));
  TRY_ASSIGN(external, cursor.byte());
  if (external != 0) return fail(std::string(label) + " Unimplemented:external=" + std::to_string(external));
  for (std::size_t i = 0; i < count; ++i) {
    if (!defined.contains(i)) continue;
    if (wide) {
      TRY_ASSIGN(value, cursor.u64());
      apply(i, value);
    } else {
      TRY_ASSIGN(value, cursor.u32());
      apply(i, value);
    }
  }
  return {};
}

// Gives the entries their properties once the whole property list is read. Entries with data take
// the next sub-stream in order; the others are sorted into directories and empty files.
Result<void> complete_entries(Archive7z& archive, const std::optional<BitSet>& empty_stream, const BitSet& empty_file,
                              const BitSet& anti) {
  std::uint64_t empty_index = 0;
  std::uint64_t sub_stream = 0;
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    Entry7z& entry = archive.entries[i];
    if (empty_stream && empty_stream->contains(i)) {
      // empty_file and anti hold one bit per entry without data, so they are indexed by
      // empty_index and not by i. For a file with data, a directory and an empty file, the second
      // bit of empty_file is set: entry 1 has empty index 0 and is a directory, entry 2 has index
      // 1 and is a file.
      entry.is_directory = !empty_file.contains(empty_index);
      entry.is_anti_item = anti.contains(empty_index);
      ++empty_index;
      continue;
    }
    entry.has_stream = true;
    if (!archive.sub_streams) return fail("Archive contains file with streams but no subStreamsInfo");
    const SubStreams& streams = *archive.sub_streams;
    // Both lists are tested because they are filled separately; the check has to precede the
    // indexing below.
    if (sub_stream >= streams.unpack_sizes.size() || sub_stream >= streams.crcs.size()) {
      return fail("Archive declares more streamed files than sub-streams");
    }
    entry.size = streams.unpack_sizes[sub_stream];
    entry.crc = streams.crcs[sub_stream];
    entry.has_crc = streams.digests.contains(sub_stream);
    ++sub_stream;
  }
  return {};
}

// Reads the file list as a run of tagged properties up to kEnd, then resolves what depends on
// several of them. The count comes first and sizes the entries, so the properties can fill them by
// index.
Result<void> read_files_info(HeaderCursor& cursor, Archive7z& archive, std::uint64_t available) {
  TRY_ASSIGN(count, checked_count(cursor, "num files", std::min(available, max_entries)));
  archive.entries.assign(count, Entry7z{});
  auto& entries = archive.entries;
  // Optional, to tell a missing kEmptyStream from one with no bits set.
  std::optional<BitSet> empty_stream;
  BitSet empty_file;
  BitSet anti;
  for (;;) {
    TRY_ASSIGN(type, cursor.byte());
    if (type == kEnd) break;
    TRY_ASSIGN(size, cursor.read_number());
    switch (type) {
      case kEmptyStream: {
        TRY_ASSIGN(bits, cursor.read_bits(count));
        empty_stream = std::move(bits);
        break;
      }
      case kEmptyFile:
      case kAnti: {
        if (!empty_stream) return fail("Header format error: kEmptyStream must appear before kEmptyFile");
        // These vectors have one bit per empty stream, so their length is unknown until
        // kEmptyStream has been read.
        TRY_ASSIGN(bits, cursor.read_bits(empty_stream->count()));
        (type == kEmptyFile ? empty_file : anti) = std::move(bits);
        break;
      }
      case kName: {
        TRY_ASSIGN(external, cursor.byte());
        if (external != 0) return fail("Not implemented:external != 0");
        // The size includes the external byte, and the names take two bytes per unit: a size of 9
        // leaves four units. A size of 0 wraps to an odd number and is rejected here too, so size
        // - 1 is valid below.
        if ((size - 1) % 2 != 0) return fail("file names length invalid");
        if (size > available) return count_exceeds("file names length", size, available);
        TRY_ASSIGN(data, cursor.take(size - 1));
        TRY_ASSIGN(names, decode_names(data));
        // Names are matched to entries by position, so a differing number would shift or drop
        // some.
        if (names.size() != entries.size()) return fail("Error parsing file names");
        for (std::size_t i = 0; i < names.size(); ++i) entries[i].name = std::move(names[i]);
        break;
      }
      case kCTime:
        TRY(read_defined_values(cursor, count, "kCTime", true, [&](std::size_t i, std::uint64_t v) {
          entries[i].creation_time = v;
          entries[i].has_creation_time = true;
        }));
        break;
      case kATime:
        TRY(read_defined_values(cursor, count, "kATime", true, [&](std::size_t i, std::uint64_t v) {
          entries[i].access_time = v;
          entries[i].has_access_time = true;
        }));
        break;
      case kMTime:
        TRY(read_defined_values(cursor, count, "kMTime", true, [&](std::size_t i, std::uint64_t v) {
          entries[i].last_modified_time = v;
          entries[i].has_last_modified_time = true;
        }));
        break;
      case kWinAttributes:
        TRY(read_defined_values(cursor, count, "kWinAttributes", false, [&](std::size_t i, std::uint64_t v) {
          entries[i].attributes = static_cast<std::uint32_t>(v);
          entries[i].has_attributes = true;
        }));
        break;
      case kStartPos:
        return fail("kStartPos is unsupported, please report");
      default: {
        if (size > available) return count_exceeds("files-info property size", size, available);
        // Unknown properties are stepped over by their declared size, which is why the size is
        // read for every tag.
        TRY(cursor.skip(size));
      }
    }
  }
  // Must run after the loop, since the vectors may still be replaced there, and before
  // build_stream_map(), which relies on has_stream.
  TRY(complete_entries(archive, empty_stream, empty_file, anti));
  return build_stream_map(archive);
}

Result<void> skip_archive_properties(HeaderCursor& cursor, std::uint64_t available) {
  for (;;) {
    TRY_ASSIGN(type, cursor.byte());
    if (type == 0) return {};
    TRY_ASSIGN(size, checked_count(cursor, "propertySize", available));
    TRY(cursor.skip(size));
  }
}

}  // namespace

namespace detail {

// Handles three records, which may be absent but must come in this order; a tag out of order ends
// in the terminator check. The readers consume their own kEnd, so the byte read after them is the
// next tag.
Result<void> read_streams_info(HeaderCursor& cursor, Archive7z& archive, std::uint64_t available) {
  TRY_ASSIGN(id, cursor.byte());
  if (id == kPackInfo) {
    TRY(read_pack_info(cursor, archive, available));
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id == kUnpackInfo) {
    TRY(read_unpack_info(cursor, archive, available));
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  } else {
    // Without this, blocks from an earlier call on the same archive would remain.
    archive.blocks.clear();
  }
  if (id == kSubStreamsInfo) {
    TRY(read_sub_streams_info(cursor, archive, available));
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(Archive7zError::terminated(Archive7zErrorKind::BadTerminatedStreamsInfo, id));
  return {};
}

}  // namespace detail

// Expects the span to start just after the kHeader byte: a leading 0x01 matches no record and ends
// as BadTerminatedHeader(1). `available` is the limit that the counts are checked against. The
// stream map is built while the file list is read, so a header without kFilesInfo leaves it
// untouched.
Result<void> read_header(std::span<const std::uint8_t> header, Archive7z& archive, std::uint64_t available) {
  HeaderCursor cursor(header);
  TRY_ASSIGN(id, cursor.byte());
  if (id == kArchiveProperties) {
    TRY(skip_archive_properties(cursor, available));
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id == kAdditionalStreamsInfo) return fail("Additional streams unsupported");
  if (id == kMainStreamsInfo) {
    TRY(detail::read_streams_info(cursor, archive, available));
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id == kFilesInfo) {
    TRY(read_files_info(cursor, archive, available));
    TRY_ASSIGN(next, cursor.byte());
    id = next;
  }
  if (id != kEnd) return std::unexpected(Archive7zError::terminated(Archive7zErrorKind::BadTerminatedHeader, id));
  return {};
}

// Works out where each block's packed data begins and which block holds each entry. It needs the
// blocks, pack sizes and has_stream flags to be final. The map is stored at the end, but
// compressed_size is written into the entries along the way.
Result<void> build_stream_map(Archive7z& archive) {
  StreamMap map;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t pack_index = 0;
  std::uint64_t sub_stream_index = 0;
  for (const Block7z& block : archive.blocks) {
    map.block_first_pack_stream.push_back(pack_index);
    pack_index += block.packed_streams.size();  // each block's count is bounded by the header size
    if (pack_index > archive.pack_sizes.size()) {
      return fail("block references pack streams beyond the available pack sizes");
    }
    map.block_first_sub_stream.push_back(sub_stream_index);
    if (block.num_unpack_sub_streams > max - sub_stream_index) return fail("sub-stream index overflow");
    sub_stream_index += block.num_unpack_sub_streams;
  }
  std::uint64_t offset = 0;
  for (std::uint64_t size : archive.pack_sizes) {
    // Offsets count from the start of the first packed stream; pack_position is not included.
    map.pack_stream_offsets.push_back(offset);
    if (size > max - offset) return fail("pack stream offset overflow");
    offset += size;
  }
  std::uint64_t block = 0;
  // Number of streams of the current block already given to entries; 0 means that the next entry
  // with data opens a block.
  std::uint64_t position = 0;
  map.entry_block.assign(archive.entries.size(), std::nullopt);
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    Entry7z& entry = archive.entries[i];
    if (position == 0) {
      // Between blocks, an entry without data belongs to none and keeps nullopt.
      if (!entry.has_stream) continue;
      for (;; ++block) {
        if (block >= archive.blocks.size()) return fail("Too few blocks in archive");
        // Blocks without streams are passed over, but they still record an entry index, so
        // block_first_entry stays aligned with the block numbers.
        map.block_first_entry.push_back(i);
        if (archive.blocks[block].num_unpack_sub_streams > 0) break;
      }
    }
    // An entry without data inside an unfinished block is assigned to that block without using up
    // a stream. With two streams and the entries file, directory, file, all three map to the
    // block.
    map.entry_block[i] = block;
    if (!entry.has_stream) continue;
    if (position == 0) {
      const std::uint64_t pack = map.block_first_pack_stream[block];
      if (pack >= archive.pack_sizes.size()) return fail("block references a pack stream index beyond pack_sizes");
      // The first entry of a block receives the size of the block's first packed stream; later
      // entries of the block are not given one.
      entry.compressed_size = archive.pack_sizes[pack];
    }
    if (++position >= archive.blocks[block].num_unpack_sub_streams) {
      ++block;
      position = 0;
    }
  }
  // Covers the blocks reached above, which may be fewer than archive.blocks.
  for (std::size_t b = 0; b < map.block_first_entry.size(); ++b) {
    const std::uint64_t first = map.block_first_entry[b];
    const std::uint64_t count = archive.blocks[b].num_unpack_sub_streams;
    if (count > max - first) return fail("block file span overflow");
    // A block that starts at entry 4 of 5 and declares three streams gives 4 + 3 = 7 and is
    // rejected.
    if (first + count > archive.entries.size())
      return fail("block declares more sub-streams than the archive has files");
  }
  archive.stream_map = std::move(map);
  return {};
}

namespace detail {

Result<std::uint8_t> HeaderCursor::byte() {
  if (position_ >= bytes_.size()) return std::unexpected(Archive7zError::from_io(unexpected_eof()));
  return bytes_[position_++];
}

// Reads a 7z variable-length number. The leading one bits of the first byte count the bytes that
// follow, which hold the low part in little-endian order; the bits left in the first byte are the
// high part. So 05 is 5, 81 02 is 0x102, and FF is followed by eight full bytes.
Result<std::uint64_t> HeaderCursor::read_number() {
  TRY_ASSIGN(first, byte());
  std::uint8_t mask = 0x80;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if ((first & mask) == 0) {
      const std::uint64_t high = first & (mask - 1u);
      return value | (high << (8 * i));
    }
    TRY_ASSIGN(next, byte());
    value |= static_cast<std::uint64_t>(next) << (8 * i);
    mask >>= 1;
  }
  return value;
}

Result<std::uint32_t> HeaderCursor::u32() {
  TRY_ASSIGN(bytes, take(4));
  // The top byte is widened to unsigned before the shift, because shifting it as an int could
  // reach the sign bit.
  return static_cast<std::uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

Result<std::uint64_t> HeaderCursor::u64() {
  TRY_ASSIGN(bytes, take(8));
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Returns a view into the header bytes, not a copy, so the header must outlive it. A failed call
// leaves the position where it was.
Result<std::span<const std::uint8_t>> HeaderCursor::take(std::uint64_t count) {
  // skip() can move the position past the end, so that is tested first; the subtraction would wrap
  // otherwise.
  if (position_ > bytes_.size() || count > bytes_.size() - position_) {
    return std::unexpected(Archive7zError::from_io(unexpected_eof()));
  }
  auto out = bytes_.subspan(position_, count);
  position_ += count;
  return out;
}

// Checks for numeric overflow alone. Skipping beyond the end succeeds here and shows up as
// UnexpectedEof at the next byte() or take().
Result<void> HeaderCursor::skip(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint64_t>::max() - position_) {
    return std::unexpected(
        Archive7zError::from_io({IoErrorKind::InvalidInput, "skip past the largest position", {}, false}));
  }
  position_ += count;
  return {};
}

// Bits run from the highest to the lowest in each byte, and a new byte is fetched every eight. For
// a count of 10, the bytes A0 40 set 0, 2 and 9; the six spare bits are ignored.
Result<BitSet> HeaderCursor::read_bits(std::uint64_t count) {
  BitSet set;
  std::uint8_t current = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i % 8 == 0) {
      TRY_ASSIGN(next, byte());
      current = next;
    }
    if (current & (0x80 >> (i % 8))) set.insert(i);
  }
  return set;
}

// A nonzero first byte means that all items are defined and no bit vector follows. That case fills
// the set without consuming input, so the caller must have limited the count beforehand.
Result<BitSet> HeaderCursor::read_all_or_bits(std::uint64_t count) {
  TRY_ASSIGN(all, byte());
  if (all == 0) return read_bits(count);
  BitSet set;
  for (std::uint64_t i = 0; i < count; ++i) set.insert(i);
  return set;
}

}  // namespace detail
}  // namespace sevenz
