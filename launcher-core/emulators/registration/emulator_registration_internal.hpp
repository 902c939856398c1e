#pragma once
// What the registration procedure and the registration checks share.
#include "base/console_profiles.hpp"
#include "emulators/registration/emulator_registration.hpp"

namespace launcher::emulator {

// ---- Checks ---------------------------------------------------------------------------------------

// Nothing when the registration still describes the emulator on disk; otherwise its first problem.
// Every call hashes the executable and the core again.
Result<void> check_registration_current(const EmulatorStorage& storage, const EmulatorRegistration& registration);

// A standalone emulator must be the entry point of its reviewed package as prepared under the data root,
// with the reviewed digest ("PACKAGE_REQUIRED"); with `verify`, the package folder is proven again.
Result<void> require_official_package(const EmulatorStorage& storage, std::string_view profile_id,
                                      const std::filesystem::path& executable, std::string_view sha256, bool verify);

// Every package the profile needs must run on this computer.
Result<void> check_package_targets(const EmulatorStorage& storage, std::string_view profile_id);

// How long the version probe may take, from its start to the child's end.
inline constexpr auto version_probe_limit = std::chrono::seconds(5);
// More output than this is no version statement.
inline constexpr std::size_t max_version_output = 8192;

// Runs `executable --version` with stdin and stderr on /dev/null and returns its standard output: at most
// 8,192 bytes of UTF-8 and exit code 0. The child is always ended and reaped before this returns.
Result<std::string> capture_version_output(const std::filesystem::path& executable);

// Whether a line of the output starts with the words "Version:" and `version` (RetroArch).
bool scan_version_output(std::string_view output, std::string_view version);

// Whether the whole output, trimmed and without its leading "v"s, is `version` (PPSSPP).
bool ppsspp_version_matches(std::string_view output, std::string_view version);

// Every kind after RetroArch and PPSSPP runs on its own, with a data folder of its own.
inline bool standalone(EmulatorKind kind) { return kind >= EmulatorKind::melonDs; }

}  // namespace launcher::emulator

namespace launcher {

// PPSSPP's memory-stick folder found from the executable and prepared under the data root, on the pool;
// a task that does not complete is "SAVE_DIRECTORY_PENDING".
runtime::BlockingTask<std::filesystem::path> ppsspp_save_directory_task(runtime::BlockingPool& pool,
                                                                        std::filesystem::path executable,
                                                                        std::filesystem::path root,
                                                                        PackageTarget target);

}  // namespace launcher
