#pragma once
// The emulator registered for each console profile: its stored row, the checks that it still describes
// the files on disk and runs here, and the registration procedure that proves and prepares a new one.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "emulators/emulator_storage.hpp"
#include "queue/job_control.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::emulator {

// ---- Stored registrations (table emulator_registrations, one row per profile) -------------------

// None when the profile has no row. An unknown profile is refused before the database is opened; a row
// that does not read as a registration is "INVALID_DATA".
Result<std::optional<EmulatorRegistration>> load_registration(const EmulatorStorage& storage,
                                                              std::string_view profile_id);

// Inserts or replaces the profile's row in one statement.
Result<void> save_registration(const EmulatorStorage& storage, const EmulatorRegistration& registration);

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

// ---- Registration procedure -------------------------------------------------------------------------

// Proves that the files are the reviewed emulator (and core) of the profile, prepares what the emulator
// needs (RetroArch resources, PPSSPP's save folder or a standalone data folder, on `pool`) and stores the
// registration. A standalone emulator's data folder stays locked throughout.
Result<EmulatorRegistration> register_emulator(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                               std::string_view profile_id, const std::filesystem::path& executable,
                                               const std::optional<std::filesystem::path>& core,
                                               std::string_view version, const download::JobControl& control);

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

}  // namespace launcher::emulator

namespace launcher {

// PPSSPP's memory-stick folder found from the executable and prepared under the data root, on the pool;
// a task that does not complete is "SAVE_DIRECTORY_PENDING".
runtime::BlockingTask<std::filesystem::path> ppsspp_save_directory_task(runtime::BlockingPool& pool,
                                                                        std::filesystem::path executable,
                                                                        std::filesystem::path root,
                                                                        PackageTarget target);

}  // namespace launcher
