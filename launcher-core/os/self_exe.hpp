#pragma once
#include <filesystem>

#include "os/io_result.hpp"

namespace launcher::os {

// The absolute path of the running executable.
IoResult<std::filesystem::path> self_exe_path();

}  // namespace launcher::os
