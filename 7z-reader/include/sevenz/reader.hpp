/*
 * Defines the parsed form of a 7z archive and declares the functions that open one. Archive7z
 * keeps its records in flat vectors that refer to one another by index, and its StreamMap says
 * where the pack streams, sub-streams and entries of a block begin. Decoding indexes these vectors
 * straight from the map, so the map has to match the blocks and entries beside it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sevenz/bitset.hpp"
#include "sevenz/block.hpp"
#include "sevenz/error.hpp"
#include "sevenz/source.hpp"

namespace sevenz {

// Bounds that keep a hostile header from making the reader allocate or read without limit.
inline constexpr std::uint64_t max_header_size = 16 * 1024 * 1024;
inline constexpr std::uint64_t max_blocks = 20000;
inline constexpr std::uint64_t max_entries = 20000;
// A block with more coders than this is refused by estimate_block_memory before any reader is
// built for it.
inline constexpr std::uint64_t max_coders = 8;
inline constexpr std::uint64_t end_header_scan_span = 1024 * 1024;

struct StartHeader {
  std::uint64_t next_header_offset = 0;
  std::uint64_t next_header_size = 0;
  std::uint32_t next_header_crc = 0;
};

// The vectors run over the sub-streams of all blocks in order; crcs[i] counts only when digests
// contains i.
struct SubStreams {
  std::vector<std::uint64_t> unpack_sizes;
  BitSet digests;
  std::vector<std::uint64_t> crcs;
};

// A value with a matching has_ flag means something only when that flag is set. An entry with
// has_stream false or size 0 takes no bytes from its block.
struct Entry7z {
  std::string name;
  bool has_stream = false;
  bool is_directory = false;
  bool is_anti_item = false;
  bool has_creation_time = false;
  bool has_last_modified_time = false;
  bool has_access_time = false;
  std::uint64_t creation_time = 0;
  std::uint64_t last_modified_time = 0;
  std::uint64_t access_time = 0;
  bool has_attributes = false;
  std::uint32_t attributes = 0;
  bool has_crc = false;
  std::uint64_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};

// Offsets are relative to the start of the packed area, not the file. An entry_block without a
// value marks an entry that belongs to no block.
struct StreamMap {
  std::vector<std::uint64_t> block_first_pack_stream;
  std::vector<std::uint64_t> pack_stream_offsets;
  std::vector<std::uint64_t> block_first_sub_stream;
  std::vector<std::uint64_t> block_first_entry;
  std::vector<std::optional<std::uint64_t>> entry_block;
};

struct Archive7z {
  std::uint64_t pack_position = 0;
  std::vector<std::uint64_t> pack_sizes;
  BitSet pack_crcs_defined;
  std::vector<std::uint64_t> pack_crcs;
  std::vector<Block7z> blocks;
  std::optional<SubStreams> sub_streams;
  std::vector<Entry7z> entries;
  StreamMap stream_map;
};

// The opened archive. The password is only ever tested for emptiness.
struct Archive7zReader {
  std::unique_ptr<ArchiveSource> source;
  std::string password;
  Archive7z archive;
};

Result<Archive7zReader> open_7z_archive(std::unique_ptr<ArchiveSource> source, std::string password);

Result<Archive7z> read_signature_header(ArchiveSource& source, const std::string& password);
Result<StartHeader> read_start_header(ArchiveSource& source, std::uint32_t stored_crc);
Result<Archive7z> guess_end_header(ArchiveSource& source, std::uint64_t file_length, const std::string& password);
Result<Archive7z> read_next_header(ArchiveSource& source, const StartHeader& start, const std::string& password,
                                   bool check_crc);

// Parses the header records after the leading kHeader byte. `available` bounds every count in the header.
Result<void> read_header(std::span<const std::uint8_t> header, Archive7z& archive, std::uint64_t available);
// Must run before for_each_entries, which reads stream_map for every block.
Result<void> build_stream_map(Archive7z& archive);

}  // namespace sevenz
