#pragma once
#include <filesystem>

#include "os/io_result.hpp"

namespace launcher::emulator {

// The path with every link resolved, absolute. This platform has no verbatim prefix to drop, so the
// simplified canonical form is this form.
os::IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace launcher::emulator
