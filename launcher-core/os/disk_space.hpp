#pragma once
#include <cstdint>
#include <filesystem>

#include "os/io_result.hpp"

namespace launcher::os {

// Bytes that an unprivileged user may still write on the volume holding `path`.
IoResult<std::uint64_t> available_space(const std::filesystem::path& path);

}  // namespace launcher::os
