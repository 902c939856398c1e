#pragma once
// What the module's own files and tests share; not part of its interface.
#include "emulators/storage/emulator_storage_ini.hpp"

namespace launcher::emulator_storage {

Result<std::string> normalize_ini_section(IniKeyStyle style, std::string_view name);
Result<IniKey> normalize_ini_key(IniKeyStyle style, std::string_view group, std::string_view key);
// A backslash becomes "/", "%XX" and "%UXXXX" the character of that code.
Result<std::string> unescape_qt_key(std::string_view text);

// The value without its quotes, with Qt backslash escapes decoded when asked.
Result<std::string> decode_ini_value(std::string_view raw, bool qt_escapes);
// An absent value is false; "0", "1", "false", "true" (quoted or not, any case); else "EMULATOR_CONFIG".
Result<bool> parse_ini_bool(const std::optional<std::string>& raw);

LauncherError config_error();

}  // namespace launcher::emulator_storage
