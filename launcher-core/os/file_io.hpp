#pragma once
// Whole reads and writes on an open file, repeated over short transfers and interrupted calls.
#include <cstddef>
#include <string>
#include <string_view>

#include "os/io_result.hpp"

namespace launcher::os {

// Reads from the current position to the end of the file, but never more than `limit` bytes: a caller
// that allows N bytes asks for N + 1 and refuses a longer result, so a growing file is never read
// without bound.
IoResult<std::string> read_up_to(int fd, std::size_t limit);

// Writes every byte at the current position.
IoResult<void> write_all(int fd, std::string_view bytes);

}  // namespace launcher::os
