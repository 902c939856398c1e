/*
 * Reads and edits INI text in memory, without touching files. The scanner splits a text into
 * sections and entries and notes where each value lies; the normalizing functions then turn the
 * names into keys that can be compared under one key style. The update builds on both: it
 * overwrites values at their noted positions and appends missing settings, so comments, order and
 * blank lines stay as they were. Values remain raw until decode_ini_value or parse_ini_bool
 * interprets them. Whatever the scanner or the normalizing refuses becomes one configuration
 * error, and no partial result is returned.
 */
#include "emulators/storage/emulator_storage_ini.hpp"
#include "emulators/storage/emulator_storage_ini_internal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ranges>
#include <span>

namespace launcher::emulator_storage {
namespace {

std::unexpected<LauncherError> config_failure() { return std::unexpected(config_error()); }

// The UTF-8 forms of Unicode's White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The range from tab to CR includes both line ends, so code that must stay on its line has to test
// for them first.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the white-space character that starts at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (ascii_space(text[at])) return 1;
  for (const std::string_view space : wide_spaces) {
    if (text.substr(at).starts_with(space)) return space.size();
  }
  return 0;
}

// Bytes of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  // UTF-8 characters begin with a byte that cannot occur inside another character, so matching the
  // end of the text cannot hit half of one.
  if (end == 0) return 0;
  if (ascii_space(text[end - 1])) return 1;
  for (const std::string_view space : wide_spaces) {
    if (text.substr(0, end).ends_with(space)) return space.size();
  }
  return 0;
}

// Returns a view into `text`, not a copy; key_and_value uses its address to find the position.
// Text made of white space alone gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (std::size_t n = space_at(text, begin)) begin += n;
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// Changes A to Z only. Other bytes, those of accented letters included, stay, so names that differ
// in such a letter's case remain different.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Handles codes up to 0xFFFF, the most that four hex digits give; surrogates must be refused
// beforehand. For example, 0xE9 becomes the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Callers pass two or four digits, so the value cannot overflow. Any other character, a sign
// included, gives nothing.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Walks the text by the dialect's rules.
class IniScanner {
 public:
  explicit IniScanner(std::string_view text) : text_(text) {}

  Result<IniText> read() {
    IniText ini;
    // Section 0 has no name and takes the entries before the first header, so an entry's section
    // index is valid from the start.
    ini.sections.emplace_back();
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text_.substr(at_).starts_with(bom)) at_ += bom.size();
    line_start_ = at_;
    while (true) {
      skip_spaces(true);
      if (at_ >= text_.size()) return ini;
      const char c = text_[at_];
      // A comment must begin in the first column. After a leading blank, ";" is read as the start
      // of a key.
      if ((c == ';' || c == '#') && at_ == line_start_) {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (c == '[') {
        auto name = section_name();
        if (!name) return std::unexpected(name.error());
        ini.sections.push_back(std::move(*name));
        // The rest of the header line may hold a key, never a comment.
        skip_spaces(false);
        if (at_ < text_.size() && (text_[at_] == ';' || text_[at_] == '#')) return config_failure();
        if (at_ < text_.size() && !line_end(text_[at_])) {
          // An entry may follow its header on the same line, as in "[UI] key=1".
          if (auto entry = key_and_value(ini.sections.size() - 1, ini); !entry) return std::unexpected(entry.error());
        }
      } else if (auto entry = key_and_value(ini.sections.size() - 1, ini); !entry) {
        return std::unexpected(entry.error());
      }
    }
  }

 private:
  static bool line_end(char c) { return c == '\n' || c == '\r'; }

  // With `over_lines` false it stops before a line end, so that a caller looking for a value does
  // not run into the next line.
  void skip_spaces(bool over_lines) {
    while (at_ < text_.size()) {
      if (line_end(text_[at_]) && !over_lines) return;
      const std::size_t n = space_at(text_, at_);
      if (n == 0) return;
      at_ += n;
      // LF alone starts a new line; a CR is skipped as white space.
      if (text_[at_ - 1] == '\n') line_start_ = at_;
    }
  }

  // Takes one character of a name or value into `out`, noting in `sources` where each byte came from: a
  // backslash before LF drops both, any other backslash keeps the character after it.
  void take(std::string& out, std::vector<std::size_t>* sources = nullptr) {
    // A backslash that is the last byte of the text has nothing to join and is taken as itself.
    const bool joined = text_[at_] == '\\' && at_ + 1 < text_.size();
    if (joined && text_[at_ + 1] == '\n') {
      at_ += 2;
      line_start_ = at_;
      return;
    }
    // The backslash is copied along with the character after it, so escapes stay in the raw text,
    // and an escaped "=" or "]" does not end a key or a section name.
    for (std::size_t n = joined ? 2 : 1; n > 0; --n) {
      // Noted before the position moves on, so `sources` has one position for each byte of `out`.
      if (sources) sources->push_back(at_);
      out += text_[at_++];
      if (out.back() == '\n') line_start_ = at_;
    }
  }

  Result<std::string> section_name() {
    ++at_;  // "["
    std::string name;
    while (at_ < text_.size() && text_[at_] != ']') take(name);
    // The text ended before the closing bracket.
    if (at_ >= text_.size()) return config_failure();
    ++at_;  // "]"
    return std::string(trim(name));
  }

  Result<void> key_and_value(std::size_t section, IniText& ini) {
    // The key runs to the first "=" or ":", across line ends if need be. A line without a
    // separator therefore becomes part of the next key, or an error at the end of the text.
    std::string key;
    while (at_ < text_.size() && text_[at_] != '=' && text_[at_] != ':') take(key);
    if (at_ >= text_.size()) return config_failure();
    ++at_;  // the separator
    IniEntry entry;
    entry.section = section;
    entry.key = trim(key);
    if (entry.key.empty()) return config_failure();
    skip_spaces(false);
    // An empty value keeps both positions equal, which lets an update insert text there.
    entry.value_begin = entry.value_end = at_;
    std::string value;
    std::vector<std::size_t> sources;
    while (at_ < text_.size() && !line_end(text_[at_])) take(value, &sources);
    // In "k = a b  " the value begins at 4 and is collected as "a b" with two blanks. Trimming
    // keeps three bytes, the last of them from position 6, so value_end is 7 and the trailing
    // blanks survive an update.
    const std::string_view kept = trim(value);
    entry.value = std::string(kept);
    // In the text, the value ends after the source of the last byte the trimming kept.
    if (!kept.empty())
      entry.value_end = sources[static_cast<std::size_t>(kept.data() - value.data()) + kept.size() - 1] + 1;
    ini.entries.push_back(std::move(entry));
    return {};
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_start_ = 0;
};

bool qt_style(IniKeyStyle style) { return style != IniKeyStyle::plain; }

}  // namespace

LauncherError config_error() {
  return LauncherError{codes::EMULATOR_CONFIG,
                       "A configuração de armazenamento não pôde ser verificada. Revise o arquivo de configuração do "
                       "emulador antes de jogar."};
}

Result<IniText> read_ini_text(std::string_view text) { return IniScanner(text).read(); }

// Turns a backslash into "/", and %XX or %UXXXX into the character with that code: "a%20b\c"
// becomes "a b/c". The U must be a capital.
Result<std::string> unescape_qt_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      out += '/';
      ++i;
    } else if (text[i] != '%') {
      out += text[i++];
    } else {
      const bool wide = i + 1 < text.size() && text[i + 1] == 'U';
      const std::size_t digits = wide ? 4 : 2;
      const std::size_t start = i + (wide ? 2 : 1);
      // The length is tested first, so an escape cut off by the end of the text is refused and not
      // read past it.
      const auto code = start + digits <= text.size() ? hex_value(text.substr(start, digits)) : std::nullopt;
      // Surrogates are halves of a pair and have no UTF-8 form of their own.
      if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) return config_failure();
      append_utf8(out, *code);
      i = start + digits;
    }
  }
  return out;
}

// The plain style decodes %20 and folds case. The Qt styles undo the key escapes, and only the
// folding one ignores case.
Result<std::string> normalize_ini_section(IniKeyStyle style, std::string_view name) {
  if (!qt_style(style)) {
    std::string spaced;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name.substr(i).starts_with("%20")) {
        spaced += ' ';
        // Together with the loop's own step this passes the three bytes of "%20".
        i += 2;
      } else {
        spaced += name[i];
      }
    }
    return ascii_lower(spaced);
  }
  std::string group;
  if (name.size() == 7 && equals_ignoring_case(name, "general")) {
    // The section "General" is the group without a name, so its keys compare equal to those before
    // the first header.
    group = "";
  } else if (name.size() == 8 && name[0] == '%' && equals_ignoring_case(name.substr(1), "general")) {
    // The percent sign marks a group that is really called "General"; dropping it keeps that group
    // apart from the nameless one.
    group = name.substr(1);
  } else {
    auto unescaped = unescape_qt_key(name);
    if (!unescaped) return unescaped;
    group = std::move(*unescaped);
  }
  return style == IniKeyStyle::qtCaseFolded ? ascii_lower(group) : group;
}

// `group` must already be normalized. The Qt styles join group and key with "/" and split at the
// first one, so the key UI\confirmClose without a group and confirmClose in [UI] give the same
// pair.
Result<IniKey> normalize_ini_key(IniKeyStyle style, std::string_view group, std::string_view key) {
  if (!qt_style(style)) return IniKey{std::string(group), ascii_lower(key)};
  auto unescaped = unescape_qt_key(key);
  if (!unescaped) return std::unexpected(unescaped.error());
  const std::string joined = group.empty() ? *unescaped : std::string(group) + "/" + *unescaped;
  IniKey pair;
  if (const std::size_t slash = joined.find('/'); slash != std::string::npos) {
    pair = {joined.substr(0, slash), joined.substr(slash + 1)};
    // Slashes left in the key become backslashes again, the form in which settings write them, as
    // in confirmClose\default.
    std::ranges::replace(pair.second, '/', '\\');
  } else {
    pair = {"", joined};
  }
  if (style == IniKeyStyle::qtCaseFolded) pair = {ascii_lower(pair.first), ascii_lower(pair.second)};
  return pair;
}

Result<IniKey> normalize_ini_setting(IniKeyStyle style, const IniSetting& setting) {
  // A setting names its section in plain text, such as "Data Storage", so there are no escapes to
  // undo and case is all that may need folding.
  const std::string section = style == IniKeyStyle::qtCaseSensitive ? setting.section : ascii_lower(setting.section);
  return normalize_ini_key(style, section, setting.key);
}

// Sections of the same normalized name are merged. When given, `entry_keys` receives one key for
// each entry in the same order, so that an index into one fits the other.
Result<IniValues> ini_values(const IniText& ini, IniKeyStyle style, std::vector<IniKey>* entry_keys) {
  std::vector<std::string> groups;
  for (const std::string& name : ini.sections) {
    auto group = normalize_ini_section(style, name);
    if (!group) return std::unexpected(group.error());
    groups.push_back(std::move(*group));
  }
  IniValues values;
  for (const IniEntry& entry : ini.entries) {
    auto pair = normalize_ini_key(style, groups[entry.section], entry.key);
    if (!pair) return std::unexpected(pair.error());
    // Two entries with the same key are refused, because which of them an emulator would obey is
    // unclear.
    if (!values.emplace(*pair, entry.value).second) return config_failure();
    if (entry_keys) entry_keys->push_back(std::move(*pair));
  }
  return values;
}

// Removes one pair of surrounding quotes and, with `qt_escapes`, resolves the escapes inside. An
// opening quote without a closing one is an error.
Result<std::string> decode_ini_value(std::string_view raw, bool qt_escapes) {
  const bool quoted = raw.starts_with('"');
  if (quoted) {
    if (raw.size() < 2 || !raw.ends_with('"')) return config_failure();
    raw = raw.substr(1, raw.size() - 2);
  }
  if (!qt_escapes) return std::string(raw);
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      decoded += raw[i];
      continue;
    }
    // Accepts a backslash before a quote of either kind or another backslash; other escapes are
    // refused instead of being passed on undecoded.
    if (i + 1 >= raw.size() || (raw[i + 1] != '"' && raw[i + 1] != '\'' && raw[i + 1] != '\\')) {
      return config_failure();
    }
    decoded += raw[++i];
  }
  // Qt writes typed values with a leading "@" and lists with bare commas, and neither is a single
  // string. The quoted "a,b" passes, while a,b without quotes does not.
  if (decoded.starts_with('@') || (!quoted && decoded.find(',') != std::string::npos)) return config_failure();
  return decoded;
}

// A missing setting is false, but an empty or unknown value is an error. Blanks are trimmed before
// the quotes go, so blanks inside the quotes are refused.
Result<bool> parse_ini_bool(const std::optional<std::string>& raw) {
  if (!raw) return false;
  std::string_view text = trim(*raw);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  const std::string lower = ascii_lower(text);
  if (lower == "0" || lower == "false") return false;
  if (lower == "1" || lower == "true") return true;
  return config_failure();
}

// Gives nothing when the text already carries all settings, otherwise the complete new text.
Result<std::optional<std::string>> update_ini_text(std::string_view text, IniKeyStyle style,
                                                   const std::vector<IniSetting>& settings) {
  std::vector<IniKey> wanted;
  for (const IniSetting& setting : settings) {
    auto pair = normalize_ini_setting(style, setting);
    if (!pair) return std::unexpected(pair.error());
    wanted.push_back(std::move(*pair));
  }
  const auto ini = read_ini_text(text);
  if (!ini) return std::unexpected(ini.error());
  std::vector<IniKey> entry_keys;
  const auto values = ini_values(*ini, style, &entry_keys);
  if (!values) return std::unexpected(values.error());
  // Compares raw text: a value that means the same but is written differently, such as one with
  // added quotes, is rewritten.
  const bool current = std::ranges::all_of(std::views::iota(std::size_t{0}, settings.size()), [&](std::size_t i) {
    const auto found = values->find(wanted[i]);
    return found != values->end() && found->second == settings[i].value;
  });
  if (current) return std::nullopt;

  // Values are replaced from the last entry backwards, so earlier positions stay valid.
  std::string updated(text);
  std::vector<bool> written(settings.size(), false);
  for (std::size_t e = ini->entries.size(); e-- > 0;) {
    // The duplicate check in ini_values leaves at most one entry for each wanted key, so no
    // setting is written twice.
    const auto setting = std::ranges::find(wanted, entry_keys[e]);
    if (setting == wanted.end()) continue;
    const auto index = static_cast<std::size_t>(setting - wanted.begin());
    const IniEntry& entry = ini->entries[e];
    updated.replace(entry.value_begin, entry.value_end - entry.value_begin, settings[index].value);
    written[index] = true;
  }
  if (std::ranges::find(written, false) == written.end()) return updated;

  // The appended lines must not join the last value: a backslash at the very end gets a blank to keep
  // (the value stays the same once trimmed), and an LF after a backslash, which only continues the
  // line, gets a second LF that ends it.
  if (updated.ends_with('\\')) updated += ' ';
  // Ends an unfinished last line, so the first appended header starts in the first column of its
  // own line.
  if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
  if (updated.ends_with("\\\n")) updated += '\n';
  // Tracks the appended settings alone. If the text has [UI] with confirmStop but lacks
  // confirmStop\default, a second [UI] header is added at the end; reading merges the two
  // sections. Neighbouring settings of one section share a header.
  const std::string* previous_section = nullptr;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (written[i]) continue;
    if (!previous_section || *previous_section != settings[i].section) {
      std::string header = settings[i].section;
      // Blanks in the header are written as "%20", giving [Data%20Storage], which both the plain
      // and the Qt styles read back as the same section.
      for (std::size_t space = header.find(' '); space != std::string::npos; space = header.find(' ', space)) {
        header.replace(space, 1, "%20");
      }
      updated += "[" + header + "]\n";
    }
    previous_section = &settings[i].section;
    updated += settings[i].key + "=" + settings[i].value + "\n";
  }
  return updated;
}

}  // namespace launcher::emulator_storage
