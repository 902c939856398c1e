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
#include "emulators/storage/emulator_storage.hpp"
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

// ---- Registration procedure -------------------------------------------------------------------------

// Proves that the files are the reviewed emulator (and core) of the profile, prepares what the emulator
// needs (RetroArch resources, PPSSPP's save folder or a standalone data folder, on `pool`) and stores the
// registration. A standalone emulator's data folder stays locked throughout.
Result<EmulatorRegistration> register_emulator(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                               std::string_view profile_id, const std::filesystem::path& executable,
                                               const std::optional<std::filesystem::path>& core,
                                               std::string_view version, const download::JobControl& control);

}  // namespace launcher::emulator
