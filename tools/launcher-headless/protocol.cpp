/*
 * Finds a top-level member of a JSON object and returns its text exactly as written, as a view
 * into the input. raw_member walks the members in order, while string_end and value_end step over
 * names and values without interpreting them. They do little checking of their own, so the text
 * must be valid JSON beforehand.
 */
#include "protocol.hpp"

#include <nlohmann/json.hpp>

namespace launcher::headless {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && blank(text[at])) ++at;
  return at;
}

// The position after the string that starts at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    // Skips the escaped character too, so the quote in \" does not end the string.
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// The position after the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !blank(text[at])) ++at;
    return at;
  }
  int depth = 0;
  do {
    // Strings are passed over whole, so brackets inside them do not change the depth.
    if (text[at] == '"') {
      at = string_end(text, at);
      continue;
    }
    if (text[at] == '{' || text[at] == '[') ++depth;
    if (text[at] == '}' || text[at] == ']') --depth;
    ++at;
  } while (depth > 0 && at < text.size());
  return at;
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view object, std::string_view key) {
  std::size_t at = skip_blanks(object, 0) + 1;  // after "{"
  for (;;) {
    at = skip_blanks(object, at);
    if (at >= object.size() || object[at] != '"') return std::nullopt;
    const std::size_t name_end = string_end(object, at);
    // Parsed so that a name written with escapes still matches the key.
    const auto name = nlohmann::json::parse(object.substr(at, name_end - at)).get<std::string>();
    const std::size_t start = skip_blanks(object, skip_blanks(object, name_end) + 1);  // after ":"
    const std::size_t end = value_end(object, start);
    if (name == key) return object.substr(start, end - start);
    // In {"id":7,"args":[1]} this passes the comma after 7; after the last value it passes the
    // closing brace, and the search ends with none.
    at = skip_blanks(object, end) + 1;  // after ","
  }
}

}  // namespace launcher::headless
