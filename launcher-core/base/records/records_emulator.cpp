#include "base/records/emulator.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace launcher {
namespace {

// Lays out the compact writer's text of a list: the array and every object one member a line, nested
// arrays on one line with ", " between their elements, empty containers as "[]" and "{}".
std::string lay_out_list(std::string_view compact) {
  std::string out;
  std::string open;  // the '[' or '{' of every container around the current position
  const auto one_per_line = [&] { return open.back() == '{' || open.size() == 1; };
  const auto new_line = [&] {
    out += "\r\n";
    out.append(2 * open.size(), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {  // a whole string, escapes included: nothing in it is layout
        std::size_t end = i + 1;
        while (compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        out.append(compact.substr(i, end + 1 - i));
        i = end;
        break;
      }
      case '[':
      case '{':
        open.push_back(c);
        out += c;
        if (compact[i + 1] != ']' && compact[i + 1] != '}' && one_per_line()) new_line();
        break;
      case ']':
      case '}': {
        const bool empty = compact[i - 1] == '[' || compact[i - 1] == '{';
        const bool lines = one_per_line();
        open.pop_back();
        if (!empty && lines) new_line();
        out += c;
        break;
      }
      case ',':
        out += ',';
        if (one_per_line()) {
          new_line();
        } else {
          out += ' ';
        }
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out + "\r\n";
}

}  // namespace

Result<std::vector<EmulatorPackage>> read_package_list(std::string_view text) {
  auto entries = json::read<std::vector<EmulatorPackage>>(text);
  if (!entries) return entries;
  // An id names its package's folder and is how the program looks the package up: two entries cannot share one.
  std::set<std::string_view> ids;
  for (const EmulatorPackage& entry : *entries) {
    if (ids.insert(entry.id).second) continue;
    LauncherError repeated = LauncherError::from_json_error();
    repeated.message += " O id \"" + entry.id + "\" aparece em mais de uma entrada da lista de pacotes.";
    return std::unexpected(std::move(repeated));
  }
  return entries;
}

Result<std::string> write_package_list(const std::vector<EmulatorPackage>& entries) {
  auto compact = json::write(entries);
  if (!compact) return std::unexpected(compact.error());
  return lay_out_list(*compact);
}

void ProfileStatus::add_issue(LauncherError issue) {
  ready = false;
  if (std::find(issues.begin(), issues.end(), issue) == issues.end()) issues.push_back(std::move(issue));
}

}  // namespace launcher
