#pragma once
// Reading the updater's records from parsed JSON values. A record's fields are known by a name and an
// optional alias; they come either as an object's members (in the value's own order, other members
// skipped, a field given twice refused) or by position as an array's elements.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace updater::json_fields {

using Read = std::expected<void, std::string>;

struct Field {
  std::string_view name;
  std::string_view alias = {};
};

struct Shape {
  std::string_view record;  // named in messages
  std::span<const Field> fields;
  std::size_t min_positional;  // an array needs at least this many elements, at most one per field
};

// Calls `read` for every field given and answers which fields were given.
std::expected<std::vector<bool>, std::string> read_record(
    const nlohmann::json& value, const Shape& shape,
    const std::function<Read(std::size_t field, const nlohmann::json& value)>& read);

std::string missing_field(std::string_view name);
std::string invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view field);

Read read_bool(const nlohmann::json& value, std::string_view field, bool& out);
Read read_string(const nlohmann::json& value, std::string_view field, std::string& out);
// null reads as none.
Read read_optional_string(const nlohmann::json& value, std::string_view field, std::optional<std::string>& out);
Read read_string_list(const nlohmann::json& value, std::string_view field, std::vector<std::string>& out);

}  // namespace updater::json_fields
