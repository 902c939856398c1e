#pragma once
// The system files of the standalone emulators: whether the BIOS, firmware and key files an emulator
// loads are present in its data folder with the expected structure, whether a game's entry point is a
// file it can run, and the import of a user's own BIOS or key file into that folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/error.hpp"
#include "base/records/emulator.hpp"

namespace launcher::emulator_system {

// The issues that block play with this profile (its own files first, then the entry point's), in the
// order found; an empty list means ready. A failure of the check itself (an unreadable setting, an I/O
// error, a link, a file over its limit, a malformed Eden key file) is one error instead.
Result<std::vector<LauncherError>> check_system_files(const emulator::EmulatorProfile& profile,
                                                      const std::filesystem::path& data_folder, PackageTarget target,
                                                      const std::optional<std::filesystem::path>& entry_point);

// PCSX2's BIOS folder: "folders"/"bios" of inis/PCSX2.ini, "bios" by default, inside the data folder.
Result<std::filesystem::path> pcsx2_bios_folder(const std::filesystem::path& data_folder);

// "eboot.bin" in any ASCII letter case.
bool is_eboot_bin(std::string_view file_name);

// Copies a BIOS or key file the profile's emulator accepts into its data folder, never replacing a
// different file, and leaves an import record beside it. Returns the imported file's name.
Result<std::string> import_into_data_directory(const emulator::EmulatorProfile& profile,
                                               const std::filesystem::path& data_folder,
                                               const std::filesystem::path& source);

}  // namespace launcher::emulator_system
