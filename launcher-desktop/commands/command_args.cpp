/*
 * Parses a command's JSON arguments once and then serves single members as JSON text. Nesting is
 * checked before the parser runs, and repeated names are recorded during parsing because the
 * finished object holds only one value per name. Errors wait until a member is asked for, so that
 * the message can name it.
 */
#include "commands/command_args.hpp"

#include <set>
#include <vector>

namespace launcher::commands {
// Counts open brackets in one pass without recursion. With limit 2, {"a":[1]} passes and
// {"a":[[1]]} fails at the third bracket.
bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string; brackets inside strings
      // are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
  // Text that is too deep leaves object_ empty, as invalid JSON does, and member_text then reports
  // an error for each key.
  if (!json_depth_within(args_json, max_argument_depth)) return;
  // One set of names per open object; a repeat is remembered under the top-level key that holds it.
  std::vector<std::set<std::string>> names;
  std::string top_key;
  auto parsed = nlohmann::json::parse(
      args_json,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed_value) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) names.emplace_back();
        if (event == E::object_end) names.pop_back();
        if (event == E::key) {
          const auto& name = parsed_value.get_ref<const std::string&>();
          // Keys of the outermost object arrive at depth 1. For {"a":{"x":1,"x":2}} top_key is "a"
          // when the second "x" fails to insert, so repeated_ maps "a" to "x"; later repeats under
          // "a" do not replace it.
          if (depth == 1) top_key = name;
          if (!names.back().insert(name).second) repeated_.try_emplace(top_key, name);
        }
        return true;
      },
      false);
  // With exceptions turned off, a syntax error yields a discarded value, which is not an object.
  if (parsed.is_object()) object_ = std::move(parsed);
}

// A member whose value is null counts as present.
bool CommandArgs::present(std::string_view key) const {
  return object_ && object_->find(std::string(key)) != object_->end();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::member_text(std::string_view key) const {
  if (!object_) return std::unexpected(invalid(key, "the arguments are not a JSON object"));
  // A repeat anywhere inside the member rejects that member only; others stay readable.
  if (const auto repeat = repeated_.find(key); repeat != repeated_.end()) {
    return std::unexpected(invalid(key, "the member \"" + repeat->second + "\" is repeated"));
  }
  const auto member = object_->find(std::string(key));
  // An absent member gives nullopt, while a null one gives the text "null".
  if (member == object_->end()) return std::nullopt;
  return member->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view description) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(description);
}

}  // namespace launcher::commands
