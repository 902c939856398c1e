#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "sevenz/block.hpp"
#include "sevenz/reader.hpp"

namespace sevenz {

inline constexpr std::uint64_t header_memory_limit_kb = 131072;
inline constexpr std::uint64_t max_memory_limit_kb = 262144;

using EntryCallback = std::function<Result<void>(const Entry7z& entry, ByteReader& data)>;

// Decodes the blocks in header order, each in one sequential pass, and hands every entry to the callback.
Result<void> for_each_entries(Archive7zReader& reader, std::uint64_t memory_limit_kb, const EntryCallback& callback);

// Refuses a block whose decoders could need more than `limit_kb`, or that uses a method this reader lacks.
Result<void> estimate_block_memory(const Block7z& block, std::uint64_t limit_kb);

struct EncodedHeader {
  std::unique_ptr<ByteReader> reader;
  std::uint64_t size = 0;
};

// Decodes a next header that began with kEncodedHeader; `streams_info` follows that byte.
Result<EncodedHeader> read_encoded_header(std::span<const std::uint8_t> streams_info, ArchiveSource& source,
                                          Archive7z& archive, const std::string& password,
                                          std::uint64_t next_header_size);

}  // namespace sevenz
