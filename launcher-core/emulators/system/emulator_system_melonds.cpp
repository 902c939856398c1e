// melonDS loads the user's BIOS, firmware and DSi NAND only when its settings ask for them; each file it
// would load must lie in the data folder with the size and marks of its kind.
#include <algorithm>
#include <array>

#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "emulators/system/emulator_system_formats.hpp"
#include "emulators/system/emulator_system_internal.hpp"

namespace launcher::emulator_system {
namespace fs = std::filesystem;

namespace {

// BIOS and firmware files are read whole up to this; the NAND only in small pieces.
constexpr std::size_t max_melonds_file_bytes = 524288;
// Tried after the end of the file. It lies far below the smallest accepted NAND size, so a full
// footer can be read there.
constexpr std::uint64_t nand_inner_footer = 0xFF800;
constexpr std::size_t nand_footer_bytes = 64;
constexpr std::size_t nand_header_bytes = 512;

constexpr std::array<std::uint64_t, 1> arm9_sizes = {4096};
constexpr std::array<std::uint64_t, 1> arm7_sizes = {16384};
// The largest size equals max_melonds_file_bytes; a bigger one added here would pass the size test
// and then fail the capped read unless that limit grows too.
constexpr std::array<std::uint64_t, 3> ds_firmware_sizes = {131072, 262144, 524288};
constexpr std::array<std::uint64_t, 1> dsi_bios_sizes = {65536};
// Two image sizes, each without and with 0x40 more bytes, the length of an appended footer.
constexpr std::array<std::uint64_t, 4> nand_sizes = {0xF000000, 0xF000040, 0xF580000, 0xF580040};
constexpr std::array<std::uint64_t, 1> dsi_firmware_sizes = {131072};

// Both members are views, into string literals and the constant arrays above, so an entry built
// from a temporary array would dangle.
struct SystemFileKey {
  std::string_view key;
  std::span<const std::uint64_t> sizes;
};

std::unexpected<LauncherError> config_failure() { return std::unexpected(system_config_error()); }

// The files melonDS loads: the DS BIOS with the external BIOS on, then the DS firmware in DS mode or
// the four DSi files in DSi mode.
std::vector<SystemFileKey> system_file_keys(bool external_bios, bool dsi_mode) {
  // The order here is the order in which issues are reported. With both flags off the list is
  // empty and nothing is checked; with both on it holds six files, and the DS firmware is not
  // among them.
  std::vector<SystemFileKey> keys;
  if (external_bios) keys.insert(keys.end(), {{"DS.BIOS9Path", arm9_sizes}, {"DS.BIOS7Path", arm7_sizes}});
  if (dsi_mode) {
    keys.insert(keys.end(), {{"DSi.BIOS9Path", dsi_bios_sizes},
                             {"DSi.BIOS7Path", dsi_bios_sizes},
                             {"DSi.NANDPath", nand_sizes},
                             {"DSi.FirmwarePath", dsi_firmware_sizes}});
  } else if (external_bios) {
    keys.push_back({"DS.FirmwarePath", ds_firmware_sizes});
  }
  return keys;
}

LauncherError melonds_issue(const char* code, std::string_view key) {
  return {code, "Configure " + std::string(key) +
                    " no melonDS com seu arquivo de estrutura válida dentro da pasta de dados preparada. O modo DS "
                    "permite BIOS interno; o modo DSi exige seus arquivos de sistema."};
}

template <class T>
Result<std::optional<T>> toml_typed_at(const toml::table& document, std::string_view key) {
  // Keeps three outcomes apart: an error for a wrong type or a broken path, none for a missing
  // key, and the value.
  const auto node = toml_value_at(document, key);
  if (!node) return std::unexpected(node.error());
  if (*node == nullptr) return std::nullopt;
  // value_exact does not convert, so an integer 1 where a boolean is expected is a configuration
  // error and not true.
  const auto value = (*node)->value_exact<T>();
  if (!value) return config_failure();
  return *value;
}

Result<bool> toml_flag(const toml::table& document, std::string_view key) {
  const auto flag = toml_typed_at<bool>(document, key);
  if (!flag) return std::unexpected(flag.error());
  // A missing flag counts as off.
  return flag->value_or(false);
}

// A non-empty string setting, or none.
Result<std::optional<std::string>> toml_path_at(const toml::table& document, std::string_view key) {
  auto text = toml_string_at(document, key);
  // An empty string is treated as unset, so callers handle one case. Errors pass through
  // unchanged.
  if (text && *text && (*text)->empty()) return std::nullopt;
  return text;
}

Result<toml::table> read_melonds_settings(const fs::path& data_folder) {
  const auto text = emulator_storage::read_config_text(data_folder / "melonDS.toml");
  if (!text) return std::unexpected(text.error());
  // Absent settings are an error, not a reason to assume melonDS defaults.
  if (!*text) return config_failure();
  try {
    // parse throws on malformed TOML; the catch keeps exceptions from crossing into callers, which
    // expect a Result.
    return toml::parse(**text);
  } catch (...) {
    return config_failure();  // the reader's own message names nothing the user can act on here
  }
}

// A DLDI or DSi SD card image, and its sync folder, stay inside the data folder.
Result<void> check_card_settings(const toml::table& document, const fs::path& data_folder, std::string_view prefix,
                                 std::string_view default_image) {
  // The prefix may itself be dotted: "DSi.SD" gives "DSi.SD.Enable", which toml_value_at follows
  // level by level.
  const std::string at = std::string(prefix) + ".";
  const auto enabled = toml_flag(document, at + "Enable");
  if (!enabled) return std::unexpected(enabled.error());
  if (*enabled) {
    const auto image = toml_path_at(document, at + "ImagePath");
    if (!image) return std::unexpected(image.error());
    // With no ImagePath, or an empty one, the default image name is checked instead, so an enabled
    // card always has a path to judge.
    if (auto inside =
            emulator_storage::check_path_inside(data_folder, image->value_or(std::string(default_image)), true);
        !inside) {
      return inside;
    }
  }
  // Looked at even when the card is disabled, so FolderSync alone still requires a valid folder.
  const auto sync = toml_flag(document, at + "FolderSync");
  if (!sync) return std::unexpected(sync.error());
  if (!*sync) return {};
  const auto folder = toml_path_at(document, at + "FolderPath");
  if (!folder) return std::unexpected(folder.error());
  // Unlike the image, the sync folder has no default name to fall back on.
  if (!*folder) return config_failure();
  // Resolved just for the containment check; the path itself is not needed.
  const auto resolved = resolve_inside_data_dir(data_folder, **folder);
  if (!resolved) return std::unexpected(resolved.error());
  return {};
}

// The issue of one configured file, if any.
Result<std::optional<LauncherError>> check_configured_file(const toml::table& document, const fs::path& data_folder,
                                                           const SystemFileKey& file) {
  // An unset key and a file that does not exist both give SYSTEM_FILE_MISSING, and a file of the
  // wrong size or structure gives SYSTEM_FILE_INVALID. These are issues for the list, while a path
  // that cannot be resolved or a failed read is an error that ends the whole check.
  const auto text = toml_path_at(document, file.key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return melonds_issue(codes::SYSTEM_FILE_MISSING, file.key);
  const auto path = resolve_inside_data_dir(data_folder, **text);
  if (!path) return std::unexpected(path.error());
  // Comes before the file is opened, so that an absent file becomes an issue the user can act on
  // and not a read failure.
  const auto absent = is_absent(*path);
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return melonds_issue(codes::SYSTEM_FILE_MISSING, file.key);
  const auto valid = check_melonds_file(*path, file.key, file.sizes);
  if (!valid) return std::unexpected(valid.error());
  if (*valid) return std::nullopt;
  return melonds_issue(codes::SYSTEM_FILE_INVALID, file.key);
}

// The file's length when it is one of the accepted sizes.
Result<std::optional<std::uint64_t>> accepted_length(const fs::path& path, std::span<const std::uint64_t> sizes) {
  const auto length = regular_file_length(path);
  if (!length) return std::unexpected(length.error());
  // A wrong size is an empty result, not an error, and the caller turns it into "invalid".
  if (std::ranges::find(sizes, *length) == sizes.end()) return std::nullopt;
  return *length;
}

// A NAND dump: a header that is not blank, and the console's footer at the end or inside the image.
Result<bool> check_nand(const fs::path& path, std::uint64_t length) {
  const auto header = read_file_range(path, 0, nand_header_bytes);
  if (!header) return std::unexpected(header.error());
  // The length was measured by an earlier call, so a short read is still possible and is refused
  // here.
  if (header->size() < nand_header_bytes || all_bytes_equal(as_bytes(*header))) return false;
  // The subtraction cannot wrap because the length has already matched one of nand_sizes. For
  // 0xF000040 the first offset is 0xF000000, just past the image; a dump without an appended
  // footer has to pass at the inner offset.
  for (const std::uint64_t offset : {length - nand_footer_bytes, nand_inner_footer}) {
    const auto footer = read_file_range(path, offset, nand_footer_bytes);
    if (!footer) return std::unexpected(footer.error());
    if (is_dsi_nand_footer(as_bytes(*footer))) return true;
  }
  return false;
}

}  // namespace

// Takes one level per turn: "DSi.SD.Enable" looks up "DSi", then "SD", then "Enable". The node
// returned belongs to the document and is valid only as long as the document is.
Result<const toml::node*> toml_value_at(const toml::table& document, std::string_view key) {
  const toml::table* table = &document;
  for (;;) {
    const std::size_t dot = key.find('.');
    const toml::node* node = table->get(key.substr(0, dot));
    // A missing level returns a null node as a success, which callers read as "not set". On the
    // last level dot is npos, so the lookup above used the whole remaining key.
    if (node == nullptr || dot == std::string_view::npos) return node;
    table = node->as_table();
    // The path goes on but this value is not a table, as with "DSi = 1"; that is an error and not
    // a missing key.
    if (table == nullptr) return config_failure();
    key.remove_prefix(dot + 1);
  }
}

Result<std::optional<std::string>> toml_string_at(const toml::table& document, std::string_view key) {
  return toml_typed_at<std::string>(document, key);
}

Result<bool> check_melonds_file(const fs::path& path, std::string_view key, std::span<const std::uint64_t> sizes) {
  const auto length = accepted_length(path, sizes);
  if (!length) return std::unexpected(length.error());
  if (!*length) return false;
  // Must come before the whole read: a NAND dump is far larger than max_melonds_file_bytes and
  // would be refused there.
  if (key == "DSi.NANDPath") return check_nand(path, **length);
  const auto content = read_capped_file(path, max_melonds_file_bytes);
  if (!content) return std::unexpected(content.error());
  const Bytes bytes = as_bytes(*content);
  // The length is compared again because the file may have changed since it was measured. Content
  // of one repeated byte, such as an erased chip, is refused whatever its size.
  if (bytes.size() != **length || bytes.empty() || all_bytes_equal(bytes)) return false;
  // The suffixes cover the DS and DSi keys alike. Any other key is taken for firmware, so a new
  // kind of file needs its own branch before this point.
  if (key.ends_with("BIOS9Path") || key.ends_with("BIOS7Path")) return has_arm_exception_vectors(bytes);
  return key.starts_with("DSi.") ? is_dsi_firmware(bytes) : is_ds_firmware(bytes);
}

// Reads the settings once and judges everything from that document. Card settings come first and
// can only fail with an error; the system files then add issues, so one call reports all the files
// the user has to fix.
Result<std::vector<LauncherError>> check_melonds_system_files(const fs::path& data_folder) {
  const auto document = read_melonds_settings(data_folder);
  if (!document) return std::unexpected(document.error());
  const auto external_bios = toml_flag(*document, "Emu.ExternalBIOSEnable");
  if (!external_bios) return std::unexpected(external_bios.error());
  const auto console_type = toml_typed_at<std::int64_t>(*document, "Emu.ConsoleType");
  if (!console_type) return std::unexpected(console_type.error());
  for (const auto& [prefix, image] : {std::pair{"DLDI", "dldi.bin"}, {"DSi.SD", "dsisd.bin"}}) {
    if (auto card = check_card_settings(*document, data_folder, prefix, image); !card) {
      return std::unexpected(card.error());
    }
  }
  std::vector<LauncherError> issues;
  // A missing console type compares unequal to 1 and therefore means DS mode.
  for (const SystemFileKey& file : system_file_keys(*external_bios, *console_type == 1)) {
    auto found = check_configured_file(*document, data_folder, file);
    if (!found) return std::unexpected(found.error());
    if (*found) issues.push_back(std::move(**found));
  }
  return issues;
}

}  // namespace launcher::emulator_system
