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

// Marks every partition whose content is plaintext as not encrypted; returns how many were changed.
Result<std::uint32_t> mark_plaintext_partitions(int fd);

// Up to `n` bytes at `offset`; fewer at the end of the file. "FILESYSTEM_ERROR" on a failed read.
Result<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t n);

}  // namespace launcher::ncch
