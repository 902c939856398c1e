/*
 * Creates and edits the emulators' own configuration files so that they keep their data in the
 * prepared folders. A first melonDS document is written when none exists and is then left alone,
 * while the INI settings are brought to their values on each call that finds them different. Both
 * ways write a temporary file beside the target, flush it and rename it, so a reader meets the old
 * state or the complete new file. The INI dialect itself is handled by the text functions; this
 * code adds the file access, the size limit and the check of what was written.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <sstream>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_ini_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_storage {
namespace fs = std::filesystem;
using emulator::EmulatorKind;

namespace {

constexpr std::size_t max_config_bytes = 1048576;

std::unexpected<LauncherError> config_failure() { return std::unexpected(config_error()); }

// The folder's entry for itself reaches the disk, so a rename into it survives a crash.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the file itself is already durable
  ::close(fd);
}

// Runs `step`; when it fails, removes the temporary file. A temporary file that cannot be removed
// turns the failure into "FILESYSTEM_ERROR".
template <class T, class Step>
Result<T> removing_on_failure(const fs::path& temporary, Step step) {
  // Success leaves the temporary name alone, since by then the step has renamed or removed the
  // file. A file that is already gone counts as removed.
  Result<T> result = step();
  if (!result && ::unlink(temporary.c_str()) != 0 && errno != ENOENT) return filesystem_error();
  return result;
}

// A folder of the melonDS document, created, as UTF-8 text.
Result<std::string> melonds_folder(const fs::path& data_folder, std::string_view name) {
  // The path goes into a TOML document, which must be UTF-8, so a folder with other bytes in its
  // name is refused.
  const auto folder = managed_path::create_dir_all(data_folder, name);
  if (!folder) return std::unexpected(folder.error());
  if (!valid_utf8(folder->native())) return config_failure();
  return folder->native();
}

// For the data folder /data/saves/nds, SaveFilePath in the table Instance0 becomes
// /data/saves/nds/saves, and the other two keys follow the same pattern.
Result<std::string> melonds_document(const fs::path& data_folder) {
  toml::table instance;
  for (const auto& [key, name] :
       {std::pair{"SaveFilePath", "saves"}, {"SavestatePath", "states"}, {"CheatFilePath", "cheats"}}) {
    auto folder = melonds_folder(data_folder, name);
    if (!folder) return folder;
    instance.insert(key, std::move(*folder));
  }
  // Building and printing the table can throw; callers expect failures as values.
  try {
    std::ostringstream text;
    text << toml::table{{"Instance0", std::move(instance)}} << '\n';
    return text.str();
  } catch (...) {
    return config_failure();
  }
}

// The settings of the Azahar and Eden tables; creates the two folders.
Result<std::vector<IniSetting>> nand_and_sd_settings(const fs::path& data_folder, EmulatorKind kind) {
  const auto nand = storage_folder_value(data_folder, "nand");
  if (!nand) return std::unexpected(nand.error());
  const auto sdmc = storage_folder_value(data_folder, "sdmc");
  if (!sdmc) return std::unexpected(sdmc.error());
  if (kind == EmulatorKind::azahar) {
    // The doubled backslash is C++ escaping: the key in the file reads confirmClose\default.
    return std::vector<IniSetting>{{"UI", "confirmClose", "false"},
                                   {"UI", "confirmClose\\default", "false"},
                                   {"Miscellaneous", "check_for_update_on_start", "false"},
                                   {"Miscellaneous", "check_for_update_on_start\\default", "false"},
                                   {"Data Storage", "use_custom_storage", "true"},
                                   {"Data Storage", "use_custom_storage\\default", "false"},
                                   {"Data Storage", "nand_directory", *nand},
                                   {"Data Storage", "sdmc_directory", *sdmc}};
  }
  // Reached for Eden, the other kind the caller passes. The folder values are the finished INI
  // text, with quotes already added where they are needed.
  return std::vector<IniSetting>{{"UI", "confirmStop", "2"},
                                 {"UI", "confirmStop\\default", "false"},
                                 {"Data Storage", "nand_directory", *nand},
                                 {"Data Storage", "sdmc_directory", *sdmc}};
}

// The temporary file holds `text`; it is read back as the reader sees it and must carry every setting
// before it replaces the target.
Result<void> commit_ini_file(managed_path::OpenFile file, const fs::path& temporary, const fs::path& target,
                             std::string_view text, IniKeyStyle style, const std::vector<IniSetting>& settings) {
  // The file is closed here, before it is read back by name. On any failure below, the caller
  // removes the temporary file and the target stays as it was.
  if (auto written = write_and_flush(std::move(file), text); !written) return written;
  const auto values = parse_ini_file(temporary, style);
  if (!values) return std::unexpected(values.error());
  for (const IniSetting& setting : settings) {
    const auto pair = normalize_ini_setting(style, setting);
    if (!pair) return std::unexpected(pair.error());
    // Looked up under the same normalized key that update_ini_text used. The raw values are
    // compared, quotes included, so the file must hold the setting's exact text.
    const auto found = values->find(*pair);
    if (found == values->end() || found->second != setting.value) return config_failure();
  }
  // Both names are in one folder, so the rename swaps the file in a single step.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return filesystem_error();
  return {};
}

}  // namespace

// Content is flushed before the caller renames the file, so the final name does not appear ahead
// of its data. The descriptor is released from its owner and closed by hand because close can
// still report an error, which a destructor would lose.
Result<void> write_and_flush(managed_path::OpenFile file, std::string_view bytes) {
  if (!os::write_all(file.fd(), bytes) || ::fsync(file.fd()) != 0) return filesystem_error();
  if (::close(file.release()) != 0) return filesystem_error();
  return {};
}

// Gives true when the file was published and false when the name was already taken; the existing
// file is then left untouched.
Result<bool> publish_new_file(const fs::path& folder, std::string_view name, std::string_view bytes) {
  const std::string temporary_name = ".launcher-" + os::Uuid::random_v4().to_string() + ".tmp";
  auto file = managed_path::create_new_file(folder, temporary_name);
  if (!file) return std::unexpected(file.error());
  const fs::path temporary = folder / temporary_name;
  return removing_on_failure<bool>(temporary, [&]() -> Result<bool> {
    if (auto written = write_and_flush(std::move(*file), bytes); !written) return std::unexpected(written.error());
    // Testing for the name and renaming are one step here. A separate check beforehand would let a
    // file created in between be overwritten.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, (folder / name).c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EEXIST) return filesystem_error();
      if (::unlink(temporary.c_str()) != 0) return filesystem_error();
      return false;
    }
    flush_folder(folder);
    return true;
  });
}

// A missing file gives an empty optional, an empty file gives an empty string, and a file that is
// too large or not UTF-8 is an error. Callers rely on the difference between the first two.
Result<std::optional<std::string>> read_config_text(const fs::path& path) {
  const std::optional<bool> exists = entry_exists(path);
  if (!exists) return filesystem_error();
  if (!*exists) return std::nullopt;
  auto text = read_small_file(path, max_config_bytes, config_error());
  if (!text) return std::unexpected(text.error());
  if (!valid_utf8(*text)) return config_failure();
  return std::move(*text);
}

Result<IniValues> parse_ini_file(const fs::path& path, IniKeyStyle style) {
  const auto text = read_config_text(path);
  if (!text) return std::unexpected(text.error());
  // A missing file reads as one without settings.
  if (!*text) return IniValues{};
  const auto ini = read_ini_text(**text);
  if (!ini) return std::unexpected(ini.error());
  return ini_values(*ini, style);
}

// The file's names are folded to lower case but the arguments are compared as given, so section
// and key must be passed in lower case. Surrounding quotes are removed from the value; backslashes
// stay.
Result<std::optional<std::string>> read_ini_value(const fs::path& path, std::string_view section,
                                                  std::string_view key) {
  const auto values = parse_ini_file(path, IniKeyStyle::plain);
  if (!values) return std::unexpected(values.error());
  const auto found = values->find(IniKey{section, key});
  if (found == values->end()) return std::nullopt;
  auto decoded = decode_ini_value(found->second, false);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(*decoded);
}

Result<std::string> storage_folder_value(const fs::path& data_folder, std::string_view name) {
  const auto folder = managed_path::create_dir_all(data_folder, name);
  if (!folder) return std::unexpected(folder.error());
  std::string text = folder->native();
  // Here a backslash is part of a name: turned into "/" it would name another folder.
  if (!valid_utf8(text) || text.find_first_of("\\\"\r\n") != std::string::npos) return config_failure();
  // The folder is written with a final slash: /data/saves/3ds/nand becomes /data/saves/3ds/nand/.
  text += '/';
  // These characters could be misread in a bare value, so /data/a,b/nand/ is put in quotes. Quotes
  // and backslashes were refused above, so nothing inside needs escaping.
  if (text.find_first_of(",;=") != std::string::npos || text.starts_with(' ')) text = '"' + text + '"';
  return text;
}

// Cemu gets a folder and melonDS a document; the other kinds succeed without any change.
Result<void> write_storage_config(const fs::path& data_folder, EmulatorKind kind) {
  if (kind == EmulatorKind::cemu) {
    const auto made = managed_path::create_dir_all(data_folder, "mlc01");
    if (!made) return std::unexpected(made.error());
    return {};
  }
  if (kind != EmulatorKind::melonDs) return {};
  const auto existing = read_config_text(data_folder / "melonDS.toml");
  if (!existing) return std::unexpected(existing.error());
  // Any readable document is kept, even an empty one, so the user's own settings survive.
  if (*existing) return {};
  const auto document = melonds_document(data_folder);
  if (!document) return std::unexpected(document.error());
  // Published whole or not at all: a half-written file would be refused by every later check.
  const auto published = publish_new_file(data_folder, "melonDS.toml", *document);
  // A result of false is no failure: another process published its document first, and that one
  // stands.
  if (!published) return std::unexpected(published.error());
  return {};
}

// Kinds without settings to change succeed at once, as does RPCS3 on other targets than Windows.
Result<void> apply_launch_settings(const fs::path& data_folder, EmulatorKind kind, PackageTarget target) {
  if (kind == EmulatorKind::azahar || kind == EmulatorKind::eden) {
    const auto settings = nand_and_sd_settings(data_folder, kind);
    if (!settings) return std::unexpected(settings.error());
    const auto config = managed_path::create_dir_all(data_folder, "config");
    if (!config) return std::unexpected(config.error());
    // The style decides which spellings count as the same key. With the wrong one, an existing
    // entry could be missed and a second one appended.
    const IniKeyStyle style = kind == EmulatorKind::eden            ? IniKeyStyle::plain
                              : target == PackageTarget::windowsX64 ? IniKeyStyle::qtCaseFolded
                                                                    : IniKeyStyle::qtCaseSensitive;
    return update_ini_settings(*config, "qt-config.ini", style, *settings);
  }
  if (kind == EmulatorKind::rpcs3 && target == PackageTarget::windowsX64) {
    const auto gui = managed_path::create_dir_all(data_folder, "GuiConfigs");
    if (!gui) return std::unexpected(gui.error());
    return update_ini_settings(*gui, "CurrentSettings.ini", IniKeyStyle::qtCaseFolded,
                               {{"Meta", "checkUpdateStart", "false"}});
  }
  return {};
}

// Reads, compares and replaces the whole file. The step does not lock it, so an emulator writing
// the same file meanwhile could have its changes replaced.
Result<void> update_ini_settings(const fs::path& folder, std::string_view file_name, IniKeyStyle style,
                                 const std::vector<IniSetting>& settings) {
  const fs::path target = folder / file_name;
  const auto text = read_config_text(target);
  if (!text) return std::unexpected(text.error());
  // A missing file is edited as empty text, so the result consists of the appended settings.
  const auto updated = update_ini_text(text->value_or(""), style, settings);
  if (!updated) return std::unexpected(updated.error());
  // Nothing differs: the file is not rewritten and keeps its time stamp.
  if (!*updated) return {};
  const std::string temporary_name = ".launcher-" + os::Uuid::random_v4().to_string() + ".ini";
  auto file = managed_path::create_new_file(folder, temporary_name);
  if (!file) return std::unexpected(file.error());
  const fs::path temporary = folder / temporary_name;
  return removing_on_failure<void>(
      temporary, [&] { return commit_ini_file(std::move(*file), temporary, target, **updated, style, settings); });
}

}  // namespace launcher::emulator_storage
