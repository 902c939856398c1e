#pragma once
// 3DS images (NCSD card images and single NCCH files) whose partitions claim encrypted content although
// it is plaintext: their flags are rewritten so emulators read them as they are. Works on a file the
// caller opened for reading and writing; never creates, renames or deletes files.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace launcher::ncch {

inline constexpr std::size_t header_size = 512;
inline constexpr std::size_t exefs_header_size = 160;

struct Partition {
  std::uint64_t offset = 0;  // bytes from the start of the file
  std::uint64_t size = 0;

  friend bool operator==(const Partition&, const Partition&) = default;
};

// Marks every partition whose content is plaintext as not encrypted; returns how many were changed.
Result<std::uint32_t> mark_plaintext_partitions(int fd);

// Whether the partition's content reads as plaintext; only a failed read is an error.
Result<bool> partition_is_plaintext(int fd, std::uint64_t offset, std::uint64_t size,
                                    std::span<const std::uint8_t, header_size> header);
// Up to `n` bytes at `offset`; fewer at the end of the file. "FILESYSTEM_ERROR" on a failed read.
Result<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t n);
// The partitions of a card image that lie inside a file of `file_length` bytes, in table order.
std::vector<Partition> ncsd_partitions(std::span<const std::uint8_t, header_size> header, std::uint64_t file_length);
// The ten 8-byte name fields of an ExeFS header.
std::vector<std::string> split_exefs_entries(std::span<const std::uint8_t, exefs_header_size> header);

}  // namespace launcher::ncch
