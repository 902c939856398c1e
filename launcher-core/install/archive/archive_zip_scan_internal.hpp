#pragma once
// What the module's own files and tests share; not part of its interface.
#include "install/archive/archive_zip_scan.hpp"

namespace launcher::archive::zip_scan {

inline constexpr std::uint64_t end_record_size = 22;
inline constexpr std::uint64_t max_tail = end_record_size + 0xFFFF;  // record and the longest comment
inline constexpr std::uint64_t zip64_record_size = 56;
inline constexpr std::uint64_t max_directory_size = 16 * 1024 * 1024;
inline constexpr std::uint64_t max_zip64_record_size = 16 * 1024 * 1024;

}  // namespace launcher::archive::zip_scan
