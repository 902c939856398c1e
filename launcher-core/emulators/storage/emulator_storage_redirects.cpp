/*
 * Guards an emulator's data folder against settings that send saves, cards or virtual disks
 * elsewhere. check_config_redirects picks a checker by emulator kind, and three kinds pass without
 * one. A checker parses its emulator's TOML, INI or YAML configuration, picks out the path
 * settings and hands nearly all of them to check_path_inside, which follows links before it
 * compares. A redirect and a configuration that cannot be judged give different errors, and the
 * first problem ends the check. check_rpcs3_vfs also returns the device roots it accepted, for
 * callers that go on to open files there.
 */
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_ini_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"

namespace launcher::emulator_storage {
namespace fs = std::filesystem;
using emulator::EmulatorKind;

namespace {

// Being a std::unexpected, this converts to whichever Result a checker returns.
std::unexpected<LauncherError> redirected() {
  return fail(codes::SAVE_DIRECTORY_CHANGED,
              "A configuração redireciona dados para fora da pasta preparada. Revise os caminhos de saves nas "
              "configurações do emulador.");
}

// For a configuration whose shape cannot be judged: it is refused, not taken to mean that nothing
// is redirected.
std::unexpected<LauncherError> config_failure() { return std::unexpected(config_error()); }

// U+0000 to U+001F, U+007F, and U+0080 to U+009F in their UTF-8 form.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, hence below 0x20,
    // and accented letters would count as control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // Bytes C2 85 (U+0085) match, while C2 A0 (U+00A0) does not. The size test keeps a final lone
    // C2 from reading past the view.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Splits on both separators on every platform, so "a\..\b" is caught where a backslash is an
// ordinary character too. Only whole components count: "a..b" passes.
bool has_parent_text_component(std::string_view text) {
  std::size_t start = 0;
  // start may equal the size when the text ends in a separator; substr then gives an empty
  // component instead of throwing.
  while (start <= text.size()) {
    // The last component has no separator after it, so npos is cut down to the size. In "a/.." the
    // second round has start 2 and end 4 and compares "..".
    const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Checks the named settings of one INI group and stops at the first failure. An absent or empty
// setting redirects nothing, and a relative path is refused. Group and keys are looked up as
// given, so they must be spelled the way parse_ini_file stores them for the chosen style.
Result<void> check_each(const fs::path& data_folder, const IniValues& values, std::string_view group,
                        std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto found = values.find(IniKey{group, key});
    if (found == values.end()) continue;
    const auto path = decode_ini_value(found->second, false);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) continue;
    if (auto inside = check_path_inside(data_folder, *path, false); !inside) return inside;
  }
  return {};
}

// melonDS: every "Instance" table names its save, savestate and cheat folders; an empty one stands for
// the first instance's table.
Result<void> check_melonds(const fs::path& data_folder) {
  const auto text = read_config_text(data_folder / "melonDS.toml");
  if (!text) return std::unexpected(text.error());
  // An absent file leaves no tables to judge, so it fails here, whereas read_vfs takes absence to
  // mean defaults.
  if (!*text) return config_failure();
  toml::table document;
  try {
    document = toml::parse(**text);
  } catch (...) {
    return config_failure();
  }
  // Required up front because the loop falls back on it; the pointer is null when the entry is
  // missing or is not a table.
  const toml::table* first = document["Instance0"].as_table();
  if (!first) return config_failure();
  for (const auto& [name, node] : document) {
    if (!name.str().starts_with("Instance")) continue;
    const toml::table* instance = node.as_table();
    if (!instance) return config_failure();
    // If Instance0 is itself empty, the substitute is empty too and the key lookup below fails.
    if (instance->empty()) instance = first;
    for (const char* key : {"SaveFilePath", "SavestatePath", "CheatFilePath"}) {
      // Each key must be present and hold a string. An empty string is refused as well, by
      // check_path_inside, unlike in the INI checkers, which skip empty values.
      const auto* path = instance->get_as<std::string>(key);
      if (!path) return config_failure();
      if (auto inside = check_path_inside(data_folder, path->get(), false); !inside) return inside;
    }
  }
  return {};
}

// Works from the outer switch inwards: the two directories matter only when custom storage is set
// and not marked as default, and each one only when its own "\default" flag is off.
Result<void> check_azahar(const fs::path& data_folder, PackageTarget target) {
  const IniKeyStyle style =
      target == PackageTarget::windowsX64 ? IniKeyStyle::qtCaseFolded : IniKeyStyle::qtCaseSensitive;
  const auto values = parse_ini_file(data_folder / "config" / "qt-config.ini", style);
  if (!values) return std::unexpected(values.error());
  const auto raw = [&](std::string_view key) -> Result<std::optional<std::string>> {
    // The lookup key goes through the same normalization style as the file's keys; otherwise a
    // case-folded file would not match "Data Storage".
    const auto pair = normalize_ini_setting(style, {"Data Storage", std::string(key), ""});
    if (!pair) return std::unexpected(pair.error());
    const auto found = values->find(*pair);
    if (found == values->end()) return std::nullopt;
    return found->second;
  };
  const auto flag = [&](std::string_view key) -> Result<bool> {
    const auto value = raw(key);
    if (!value) return std::unexpected(value.error());
    return parse_ini_bool(*value);
  };
  const auto default_storage = flag("use_custom_storage\\default");
  if (!default_storage) return std::unexpected(default_storage.error());
  // The default flag wins over the stored setting, so use_custom_storage is not even read when
  // this is true.
  if (*default_storage) return {};
  const auto custom = flag("use_custom_storage");
  if (!custom) return std::unexpected(custom.error());
  if (!*custom) return {};
  for (const std::string key : {"nand_directory", "sdmc_directory"}) {
    const auto is_default = flag(key + "\\default");
    if (!is_default) return std::unexpected(is_default.error());
    const auto value = raw(key);
    if (!value) return std::unexpected(value.error());
    // A path left in the file under a true default flag is not in use and is not judged.
    if (*is_default || !*value) continue;
    const auto path = decode_ini_value(**value, true);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) continue;
    if (auto inside = check_path_inside(data_folder, *path, false); !inside) return inside;
  }
  return {};
}

// Values are judged almost raw: quotes are dropped wherever they stand, and backslashes stay as
// they are. A value of just two quotes becomes empty and is skipped.
Result<void> check_eden(const fs::path& data_folder) {
  const auto values = parse_ini_file(data_folder / "config" / "qt-config.ini", IniKeyStyle::plain);
  if (!values) return std::unexpected(values.error());
  for (const char* key :
       {"nand_directory", "sdmc_directory", "save_directory", "load_directory", "dump_directory", "tas_directory"}) {
    const auto found = values->find(IniKey{"data storage", key});
    if (found == values->end()) continue;
    std::string path = found->second;
    std::erase(path, '"');
    if (path.empty()) continue;
    if (auto inside = check_path_inside(data_folder, path, false); !inside) return inside;
  }
  return {};
}

// The per-game files can set the same paths as the main one, so each file must pass the same
// tests.
Result<void> check_dolphin(const fs::path& data_folder) {
  const auto files = list_config_files(data_folder, "Config/Dolphin.ini", "GameSettings");
  if (!files) return std::unexpected(files.error());
  for (const fs::path& file : *files) {
    const auto values = parse_ini_file(file, IniKeyStyle::plain);
    if (!values) return std::unexpected(values.error());
    // All three groups are checked before the loop starts; the first failure in the order core,
    // general, gba is the one returned.
    for (const auto& checked : {check_each(data_folder, *values, "core",
                                           {"memcardapath", "memcardbpath", "gcifolderapath", "gcifolderbpath",
                                            "gcifolderapathoverride", "gcifolderbpathoverride"}),
                                check_each(data_folder, *values, "general",
                                           {"nandrootpath", "wiisdcardpath", "wiisdcardsyncfolder", "wfspath"}),
                                check_each(data_folder, *values, "gba", {"savespath"})}) {
      if (!checked) return checked;
    }
    // This setting holds no path to compare, so a true value is in itself a redirect.
    const auto beside_games = values->find(IniKey{"gba", "savesinrompath"});
    const auto saves_in_rom_path =
        parse_ini_bool(beside_games == values->end() ? std::nullopt : std::optional(beside_games->second));
    if (!saves_in_rom_path) return std::unexpected(saves_in_rom_path.error());
    if (*saves_in_rom_path) return redirected();
  }
  return {};
}

// Scans the settings instead of looking up known names: each key under "folders" is treated as a
// path, and each "memorycards" key ending in "_filename" as a card name.
Result<void> check_pcsx2(const fs::path& data_folder) {
  const auto files = list_config_files(data_folder, "inis/PCSX2.ini", "gamesettings");
  if (!files) return std::unexpected(files.error());
  for (const fs::path& file : *files) {
    const auto values = parse_ini_file(file, IniKeyStyle::plain);
    if (!values) return std::unexpected(values.error());
    for (const auto& [pair, raw] : *values) {
      const bool card = pair.first == "memorycards" && pair.second.ends_with("_filename");
      if (!card && pair.first != "folders") continue;
      const auto value = decode_ini_value(raw, false);
      if (!value) return std::unexpected(value.error());
      if (value->empty()) continue;
      // A memory card is a bare file name inside PCSX2's own card folder.
      if (card && (value->find_first_of("/\\:") != std::string::npos || *value == "." || *value == "..")) {
        return redirected();
      }
      // Folders may be relative here, so "memcards" is taken from the data folder and accepted if
      // it stays inside once links are followed.
      if (!card) {
        if (auto inside = check_path_inside(data_folder, *value, true); !inside) return inside;
      }
    }
  }
  return {};
}

// The text of a YAML value when it counts as a string: a quoted scalar, a plain scalar that is not null
// (booleans and numbers included), or a scalar tagged "!!str".
std::optional<std::string> yaml_string(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "?" || tag == "tag:yaml.org,2002:str") return node.Scalar();
  return std::nullopt;
}

// A key's string: none when the key is absent or the string empty; another kind of value is refused.
Result<std::optional<std::string>> vfs_value(const YAML::Node& root, const std::string& key) {
  // Indexing a const node leaves the mapping unchanged and gives an undefined node for a missing
  // key. Asking such a node for its type throws, so IsDefined has to come first.
  const YAML::Node node = root[key];
  if (!node.IsDefined()) return std::nullopt;
  auto text = yaml_string(node);
  if (!text) return config_failure();
  if (text->empty()) return std::nullopt;
  return text;
}

// Returns a mapping whose keys are all scalars, so vfs_value can look keys up by text. Parser
// exceptions become a configuration error here and go no further.
Result<YAML::Node> read_vfs(const fs::path& file) {
  const auto text = read_config_text(file);
  if (!text) return std::unexpected(text.error());
  YAML::Node root;
  try {
    // An absent file, like an empty one, is an empty mapping: every root takes its default.
    if (*text) root = YAML::Load(**text);
  } catch (...) {
    return config_failure();
  }
  if (root.IsNull() || !root.IsDefined()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return config_failure();
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) return config_failure();
  }
  return root;
}

}  // namespace

// Succeeds only if text names a place inside data_folder once links are followed. The deepest
// existing ancestor is resolved and the missing tail put back on: if /data/saves is a link to
// /mnt/x, then /data/saves/new becomes /mnt/x/new and is refused for the folder /data.
Result<void> check_path_inside(const fs::path& data_folder, std::string_view text, bool relative_allowed) {
  // ".." has to go before lexically_normal runs: that call would drop "link/.." as mere text,
  // whereas the file system follows the link first.
  if (text.empty() || has_control_character(text) || has_parent_text_component(text)) return redirected();
  fs::path path(text);
  if (!path.is_absolute()) {
    if (!relative_allowed) return redirected();
    path = data_folder / path;
  }
  path = path.lexically_normal();
  // A trailing separator leaves an empty file name, so "/data/saves/" becomes "/data/saves". A
  // bare root is left alone.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // The deepest part that exists is resolved; the rest may not exist yet.
  fs::path missing;
  for (;;) {
    const std::optional<bool> exists = entry_exists(path);
    // No answer about existence is a failure; taking it as missing would skip resolving a part
    // that may be a link.
    if (!exists) return filesystem_error();
    if (*exists) break;
    // The parent of a root is the root itself, so without this exit the loop would not end.
    if (!path.has_relative_path()) return redirected();
    missing = path.filename() / missing;
    path = path.parent_path();
  }
  const auto resolved = resolve_canonical(path);
  if (!resolved) return std::unexpected(resolved.error());
  // The data folder is resolved as well, so one that is itself reached through a link still
  // matches.
  const auto folder = resolve_canonical(data_folder);
  if (!folder) return std::unexpected(folder.error());
  if (!is_within((*resolved / missing).lexically_normal(), *folder)) return redirected();
  return {};
}

// Puts the main file first, whether or not it exists, then the .ini files directly inside the
// override folder, with the extension matched in either case.
Result<std::vector<fs::path>> list_config_files(const fs::path& data_folder, std::string_view main,
                                                std::string_view override_folder) {
  std::vector<fs::path> files{data_folder / main};
  std::error_code error;
  fs::directory_iterator entries(data_folder / override_folder, error);
  // No override folder simply means no overrides. Other errors skip the loop and are reported
  // after it.
  if (error == std::errc::no_such_file_or_directory) return files;
  // A failed increment sets error and ends the loop, which would look like a normal end without
  // the test below.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::string extension = entries->path().extension().native();
    std::ranges::transform(extension, extension.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (extension == ".ini") files.push_back(entries->path());
  }
  if (error) return filesystem_error();
  return files;
}

// On success the result holds a root for each of the five devices, set or default, and each has
// passed check_path_inside. $(EmulatorDir) is settled first because the device paths are built on
// it.
Result<Rpcs3VfsRoots> check_rpcs3_vfs(const fs::path& data_folder, PackageTarget target) {
  const fs::path file =
      target == PackageTarget::windowsX64 ? data_folder / "config" / "vfs.yml" : data_folder / "vfs.yml";
  const auto root = read_vfs(file);
  if (!root) return std::unexpected(root.error());
  const auto emulator_dir = vfs_value(*root, "$(EmulatorDir)");
  if (!emulator_dir) return std::unexpected(emulator_dir.error());
  std::string base;
  if (*emulator_dir) {
    if (auto inside = check_path_inside(data_folder, **emulator_dir, false); !inside) {
      return std::unexpected(inside.error());
    }
    base = **emulator_dir;
  } else {
    base = data_folder.native();
    if (!valid_utf8(base)) return config_failure();
  }
  while (base.ends_with('/') || base.ends_with('\\')) base.pop_back();
  // Trailing separators are gone by now, so "/data" and "/data//" both give "/data/", and
  // "$(EmulatorDir)dev_hdd0/" becomes "/data/dev_hdd0/".
  base += '/';

  Rpcs3VfsRoots roots;
  for (const std::string device : {"/dev_hdd0/", "/dev_hdd1/", "/dev_flash/", "/dev_flash2/", "/dev_flash3/"}) {
    const auto value = vfs_value(*root, device);
    if (!value) return std::unexpected(value.error());
    std::string path;
    if (*value) {
      path = **value;
      // The search resumes after the inserted text, so a base that itself contains
      // "$(EmulatorDir)" cannot make the loop endless.
      for (std::size_t at = path.find("$(EmulatorDir)"); at != std::string::npos;
           at = path.find("$(EmulatorDir)", at + base.size())) {
        path.replace(at, std::string_view("$(EmulatorDir)").size(), base);
      }
    } else {
      // The default folder is the device name without slashes: "/dev_hdd0/" gives
      // "/data/dev_hdd0".
      std::string name = device;
      std::erase(name, '/');
      path = base + name;
    }
    // Defaults are checked too, since a default folder can be a link leading out.
    if (auto inside = check_path_inside(data_folder, path, false); !inside) return std::unexpected(inside.error());
    // Keys keep both slashes, so callers must ask for "/dev_flash/", not "dev_flash".
    roots.emplace(device, path);
  }
  return roots;
}

Result<void> check_config_redirects(const fs::path& data_folder, EmulatorKind kind, PackageTarget target) {
  switch (kind) {
    case EmulatorKind::melonDs:
      return check_melonds(data_folder);
    case EmulatorKind::azahar:
      return check_azahar(data_folder, target);
    case EmulatorKind::eden:
      return check_eden(data_folder);
    case EmulatorKind::dolphin:
      return check_dolphin(data_folder);
    case EmulatorKind::pcsx2:
      return check_pcsx2(data_folder);
    case EmulatorKind::rpcs3: {
      const auto roots = check_rpcs3_vfs(data_folder, target);
      if (!roots) return std::unexpected(roots.error());
      return {};
    }
    // Named one by one instead of under a default, so a compiler that warns about unhandled
    // enumerators can point out a new kind.
    case EmulatorKind::cemu:
    case EmulatorKind::retroArch:
    case EmulatorKind::ppsspp:
      break;
  }
  return {};
}

}  // namespace launcher::emulator_storage
