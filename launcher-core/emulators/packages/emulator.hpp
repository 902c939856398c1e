#pragma once
// What identifies an emulator executable or libretro core: the SHA-256 of its content, the machine
// architectures its executable header declares, and its canonical path; and whether it may run here.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "base/sha256.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "os/io_result.hpp"

namespace launcher::emulator {

// Larger executables and cores are never hashed.
inline constexpr std::uint64_t max_hashed_bytes = 536870912;

// The SHA-256 of a regular file (no link, one hard link) as 64 lower-case hexadecimal digits. A file
// longer than `max_hashed_bytes`, also one that grows past it while read, is "INVALID_BINARY".
Result<std::string> sha256_file(const std::filesystem::path& path);

// The targets the file's header declares: one for a thin executable, one per known slice of a macOS
// universal file in slice order. An unknown or malformed header is "INVALID_BINARY".
Result<std::vector<PackageTarget>> read_binary_architecture(const std::filesystem::path& path);

// Whether the file runs on the storage's target. `rosetta_allowed` is true for standalone emulators,
// which may run an Intel build on an Apple-silicon Mac; RetroArch, its cores and PPSSPP must be native.
Result<void> check_binary_architecture(const EmulatorStorage& storage, const std::filesystem::path& path,
                                       bool rosetta_allowed);

// Whether `core_digest` is the reviewed digest of a list entry named `core_name` for `target`
// ("CORE_IDENTITY" otherwise).
Result<void> check_core_identity(std::string_view core_name, PackageTarget target, std::string_view core_digest);

LauncherError invalid_binary_error();

// Drops the I/O failure: a file that cannot be read as an executable is simply not a valid one.
template <class... Failure>
LauncherError invalid_binary_from_io_error(const Failure&...) {
  return invalid_binary_error();
}

}  // namespace launcher::emulator
