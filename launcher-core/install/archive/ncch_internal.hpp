#pragma once
// What the module's own files and tests share; not part of its interface.
#include "install/archive/ncch.hpp"

namespace launcher::ncch {

inline constexpr std::size_t exefs_header_size = 160;

struct Partition {
  std::uint64_t offset = 0;  // bytes from the start of the file
  std::uint64_t size = 0;

  friend bool operator==(const Partition&, const Partition&) = default;
};

// Whether the partition's content reads as plaintext; only a failed read is an error.
Result<bool> partition_is_plaintext(int fd, std::uint64_t offset, std::uint64_t size,
                                    std::span<const std::uint8_t, header_size> header);

// The partitions of a card image that lie inside a file of `file_length` bytes, in table order.
std::vector<Partition> ncsd_partitions(std::span<const std::uint8_t, header_size> header, std::uint64_t file_length);
// The ten 8-byte name fields of an ExeFS header.
std::vector<std::string> split_exefs_entries(std::span<const std::uint8_t, exefs_header_size> header);

}  // namespace launcher::ncch
