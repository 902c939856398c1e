#pragma once
// The JSON arguments of one command, taken key by key with the records' own readers. A refusal is the
// shell's rejection text: "invalid args `<key>` for command `<name>`: <description>".
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace launcher::commands {

// The deepest nesting of arguments read; deeper text is refused before it is parsed.
inline constexpr int max_argument_depth = 128;

// False when JSON text nests deeper than `limit` (strings are skipped, the text is not checked).
bool json_depth_within(std::string_view text, int limit);

class CommandArgs {
 public:
  // `args_json` is the text the page sent; a member name repeated inside one object is refused when
  // the command takes the key that holds it. Text that is not an object refuses every key.
  CommandArgs(std::string_view command, std::string_view args_json);

  // An optional type takes an absent or null key as none.
  template <class T>
  std::expected<T, std::string> take(std::string_view key) const {
    if constexpr (is_optional<T>::value) {
      return take_optional<typename T::value_type>(key);
    } else {
      return take_required<T>(key);
    }
  }

  // Absent or null: none.
  template <class T>
  std::expected<std::optional<T>, std::string> take_optional(std::string_view key) const {
    auto text = member_text(key);
    if (!text) return std::unexpected(text.error());
    if (!*text || **text == "null") return std::optional<T>();
    auto value = read<T>(key, **text);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(*std::move(value));
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  template <class T>
  std::expected<T, std::string> take_required(std::string_view key) const {
    auto value = take_optional<T>(key);
    if (!value) return std::unexpected(value.error());
    if (*value) return **std::move(value);
    if (present(key)) return read<T>(key, "null");  // the reader's own refusal of null
    return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  }

  template <class T>
  std::expected<T, std::string> read(std::string_view key, std::string_view text) const {
    auto value = json::read<T>(text);
    if (!value) return std::unexpected(invalid(key, value.error().message));
    return *std::move(value);
  }

  // None when absent.
  std::expected<std::optional<std::string>, std::string> member_text(std::string_view key) const;
  bool present(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view description) const;

  std::string command_;
  std::optional<nlohmann::json> object_;                      // none when the text is not an object
  std::map<std::string, std::string, std::less<>> repeated_;  // key -> the repeated name inside it
};

}  // namespace launcher::commands
