#pragma once
// The INI dialect of the emulators' configuration files, as text: reading, name normalisation, value
// decoding, and the in-place update of settings. Pure code over strings; the file operations around it
// are in emulator_storage.hpp.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace launcher::emulator_storage {

// How group and key names are brought to a comparable form.
//   plain: ASCII case folded, "%20" in section names is a space.
//   qtCaseSensitive, qtCaseFolded: Qt-escaped names whose keys may name a group ("UI\confirmClose");
//   the folded style also folds ASCII case.
enum class IniKeyStyle { plain, qtCaseSensitive, qtCaseFolded };

// (group, key), normalised for a style; the unnamed group is empty.
using IniKey = std::pair<std::string, std::string>;
// One raw value (trimmed, quotes and backslashes kept) per pair.
using IniValues = std::map<IniKey, std::string>;

// A setting the launcher owns: section as decoded ("Data Storage"), key as written into the file.
struct IniSetting {
  std::string section;
  std::string key;
  std::string value;
};

// One key of the text, where its value lies in the text and which section occurrence it belongs to.
struct IniEntry {
  std::size_t section = 0;  // index into IniText::sections
  std::string key;          // trimmed, continuations joined
  std::string value;        // raw value, trimmed, continuations joined
  std::size_t value_begin = 0;
  std::size_t value_end = 0;  // [value_begin, value_end): the value's bytes in the text
};

struct IniText {
  std::vector<std::string> sections;  // names in file order; [0] is the unnamed section before any header
  std::vector<IniEntry> entries;      // in file order
};

// Every section and key of the text; a syntax error is "EMULATOR_CONFIG".
Result<IniText> read_ini_text(std::string_view text);

// The text's pairs for a style; a repeated pair or a bad Qt escape is "EMULATOR_CONFIG". With
// `entry_keys`, also each entry's pair in entry order.
Result<IniValues> ini_values(const IniText& ini, IniKeyStyle style, std::vector<IniKey>* entry_keys = nullptr);

// The pair a setting is looked up by: its section is taken as decoded, not unescaped.
Result<IniKey> normalize_ini_setting(IniKeyStyle style, const IniSetting& setting);

// The text with every setting at its value: an entry the reader finds has its value replaced in place,
// the others are appended under headers of their sections. None when every value is already there.
Result<std::optional<std::string>> update_ini_text(std::string_view text, IniKeyStyle style,
                                                   const std::vector<IniSetting>& settings);

}  // namespace launcher::emulator_storage
