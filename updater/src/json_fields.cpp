/*
 * Turns a parsed JSON value into calls on a reader the caller supplies, and checks the type of
 * single values. read_record works out which field an element or member belongs to and stops at
 * the first error, while the caller's reader converts and stores the value, for instance with the
 * read functions further down. A missing field is no error here: the returned flags, in the
 * shape's field order, let the caller decide.
 */
#include "json_fields.hpp"

#include <algorithm>

namespace updater::json_fields {
namespace {

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::optional<std::size_t> field_index(const Shape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const auto& field = shape.fields[i];
    if (field.name == name || (!field.alias.empty() && field.alias == name)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string missing_field(std::string_view name) { return "missing field " + quoted(name); }

std::string invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view field) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) + " for " +
         quoted(field);
}

std::expected<std::vector<bool>, std::string> read_record(
    const nlohmann::json& value, const Shape& shape,
    const std::function<Read(std::size_t field, const nlohmann::json& value)>& read) {
  std::vector<bool> given(shape.fields.size(), false);
  if (value.is_array()) {
    // The count is checked before an element is read. With two fields and a minimum of 2, three
    // elements are reported as "invalid length 3" with "2 elements" expected; a minimum of 1 would
    // make that "1 to 2 elements".
    if (value.size() < shape.min_positional || value.size() > shape.fields.size()) {
      return std::unexpected(
          "invalid length " + std::to_string(value.size()) + ", expected " + std::string(shape.record) + " with " +
          std::to_string(shape.min_positional) +
          (shape.min_positional == shape.fields.size() ? "" : " to " + std::to_string(shape.fields.size())) +
          " elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Values stored by earlier calls stay where the reader put them, so a caller must discard a
      // partly filled record on failure.
      if (auto done = read(i, value[i]); !done) return std::unexpected(done.error());
      given[i] = true;
    }
    return given;
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected " +
                           std::string(shape.record));
  }
  for (const auto& [name, member] : value.items()) {
    const auto index = field_index(shape, name);
    if (!index) continue;
    // Flags go by field, not by spelling, so an object holding both a name and its alias is
    // refused under the field's main name.
    if (given[*index]) return std::unexpected("duplicate field " + quoted(shape.fields[*index].name));
    if (auto done = read(*index, member); !done) return std::unexpected(done.error());
    given[*index] = true;
  }
  return given;
}

Read read_bool(const nlohmann::json& value, std::string_view field, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean", field));
  out = value.get<bool>();
  return {};
}

Read read_string(const nlohmann::json& value, std::string_view field, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", field));
  out = value.get<std::string>();
  return {};
}

Read read_optional_string(const nlohmann::json& value, std::string_view field, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string or null", field));
  out = value.get<std::string>();
  return {};
}

Read read_string_list(const nlohmann::json& value, std::string_view field, std::vector<std::string>& out) {
  // The elements are checked before out is cleared, so a refused list leaves the old contents in
  // place.
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); })) {
    return std::unexpected(invalid_type(value, "a list of strings", field));
  }
  out.clear();
  for (const auto& element : value) out.push_back(element.get<std::string>());
  return {};
}

}  // namespace updater::json_fields
