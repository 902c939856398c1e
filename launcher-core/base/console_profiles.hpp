#pragma once
// The built-in emulator profile of each of the 20 supported consoles. The table is fixed data: it is
// built afresh on every call and never changes at run time. A profile's id is its console's slug.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace launcher::emulator {

enum class EmulatorKind : std::uint8_t { retroArch, ppsspp, melonDs, azahar, dolphin, pcsx2, cemu, eden, rpcs3 };

// A file a libretro core needs in RetroArch's system directory.
struct SystemFileSpec {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string md5;  // 32 lower-case hexadecimal digits

  friend bool operator==(const SystemFileSpec&, const SystemFileSpec&) = default;
};

struct EmulatorProfile {
  std::string id;
  std::string console_slug;
  EmulatorKind kind = EmulatorKind::retroArch;
  std::string version;                   // emulator version the profile was reviewed with
  std::optional<std::string> core_name;  // libretro core, RetroArch profiles only
  std::vector<std::string> extensions;   // lower case, without the dot
  std::vector<SystemFileSpec> system_files;
  bool runtime_validated = false;
  std::vector<std::string> input_notes;
  bool experimental = false;

  friend bool operator==(const EmulatorProfile&, const EmulatorProfile&) = default;
};

// Profiles are written to the front end only; nothing reads them back.
inline auto describe(json::Tag<EmulatorKind>) {
  return json::enumeration<EmulatorKind>({{EmulatorKind::retroArch, "retroArch"},
                                          {EmulatorKind::ppsspp, "ppsspp"},
                                          {EmulatorKind::melonDs, "melonDs"},
                                          {EmulatorKind::azahar, "azahar"},
                                          {EmulatorKind::dolphin, "dolphin"},
                                          {EmulatorKind::pcsx2, "pcsx2"},
                                          {EmulatorKind::cemu, "cemu"},
                                          {EmulatorKind::eden, "eden"},
                                          {EmulatorKind::rpcs3, "rpcs3"}});
}

inline auto describe(json::Tag<SystemFileSpec>) {
  return json::record<SystemFileSpec>(json::closed, json::field("name", &SystemFileSpec::name),
                                      json::field("sizeBytes", &SystemFileSpec::size_bytes),
                                      json::field("md5", &SystemFileSpec::md5));
}

inline auto describe(json::Tag<EmulatorProfile>) {
  return json::record<EmulatorProfile>(
      json::closed, json::field("id", &EmulatorProfile::id), json::field("consoleSlug", &EmulatorProfile::console_slug),
      json::field("kind", &EmulatorProfile::kind), json::field("version", &EmulatorProfile::version),
      json::field("coreName", &EmulatorProfile::core_name), json::field("extensions", &EmulatorProfile::extensions),
      json::field("systemFiles", &EmulatorProfile::system_files),
      json::field("runtimeValidated", &EmulatorProfile::runtime_validated),
      json::field("inputNotes", &EmulatorProfile::input_notes),
      json::field("experimental", &EmulatorProfile::experimental));
}

// The whole table: the libretro rows followed by the standalone emulators.
std::vector<EmulatorProfile> builtin_profiles();

// The profile whose id equals `id` byte for byte, or "PROFILE_UNAVAILABLE".
Result<EmulatorProfile> find_profile(std::string_view id);

}  // namespace launcher::emulator
