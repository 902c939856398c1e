/*
 * Checks whether an emulator has the BIOS, keys or firmware it needs and whether the chosen entry
 * point is of a form it accepts. check_system_files first runs the check for the emulator kind,
 * then judges the entry point, except for Eden, whose own check has already seen it. Two outcomes
 * stay apart throughout: an issue is a finding for the user and goes into the list, while an
 * unexpected result means that checking itself failed, and it ends the run. File contents come
 * through size-limited reads and are judged by the format helpers, and the PCSX2 and Eden folder
 * settings must resolve inside the data folder before use.
 */
#include "emulators/system/emulator_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/install_path.hpp"
#include "base/utf8.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "emulators/system/emulator_system_formats.hpp"
#include "emulators/system/emulator_system_formats_internal.hpp"
#include "emulators/system/emulator_system_internal.hpp"
#include "install/install_folders.hpp"
#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_system {
namespace fs = std::filesystem;
using emulator::EmulatorKind;
using emulator_storage::filesystem_error;

namespace {

// Counts entries over the whole walk, those inside content folders included.
constexpr std::size_t max_firmware_entries = 8192;
// A content file of 3071 bytes counts as truncated; one of 3072 passes.
constexpr std::uint64_t min_firmware_content_bytes = 3072;
// An upper bound for the read: check_ps3_executable goes on with as few as 64 bytes.
constexpr std::size_t ps3_header_bytes = 128;
constexpr std::size_t switch_header_bytes = 128;
// Used both for a card image's header and for its partition's.
constexpr std::size_t ctr_block_bytes = 512;

using Issues = std::vector<LauncherError>;

LauncherError issue(const char* code, std::string message) { return {code, std::move(message)}; }

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return lower;
}

// The part of the file name after its last dot, in lower case; empty when there is none.
std::string extension_of(const fs::path& file) {
  const std::string name = file.filename().native();
  const std::size_t dot = name.rfind('.');
  // A name that is not valid UTF-8 also counts as having no extension. "Game.3DS" gives "3ds", and
  // ".bin" gives "bin", where fs::path::extension would give nothing.
  if (dot == std::string::npos || !valid_utf8(name)) return {};
  return lower_ascii(std::string_view(name).substr(dot + 1));
}

// Asks the open descriptor, not the path, so the length belongs to the file that is being read
// even if the path is replaced meanwhile.
Result<std::uint64_t> file_length(const managed_path::OpenFile& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return filesystem_error();
  return static_cast<std::uint64_t>(info.st_size);
}

// ---- PCSX2 ---------------------------------------------------------------------------------------------

LauncherError bios_import_issue() {
  return issue(codes::BIOS_MISSING, "Importe seu BIOS de PlayStation 2 e selecione-o na configuração do PCSX2.");
}

// The setting must be a bare file name: an invalid relative path or one with a slash is an error,
// not an issue. The same goes for a file larger than max_bios_bytes, because read_optional_file
// fails on it.
Result<Issues> check_selected_bios(const fs::path& folder, const std::string& name) {
  if (auto valid = install::validate_relative_path(name); !valid) return std::unexpected(valid.error());
  if (name.find('/') != std::string::npos) return std::unexpected(unknown_file_error());
  const auto bios = read_optional_file(folder / name, max_bios_bytes);
  if (!bios) return std::unexpected(bios.error());
  // A missing file and one that is not recognised as a BIOS lead to the same issue below.
  if (*bios && is_ps2_bios(as_bytes(**bios))) return Issues{};
  return Issues{issue(codes::BIOS_MISSING,
                      "O BIOS selecionado no PCSX2 está ausente ou inválido. Importe seu BIOS e selecione-o na "
                      "configuração do emulador.")};
}

// Without a selection, any entry in the BIOS folder means a BIOS waits to be selected.
Result<Issues> check_bios_folder(const fs::path& folder) {
  std::error_code error;
  const fs::directory_iterator entries(folder, error);
  // Must come before the general error test, since a folder that was never created is a finding
  // for the user and not a failure.
  if (error == std::errc::no_such_file_or_directory) return Issues{bios_import_issue()};
  if (error) return filesystem_error();
  // An iterator equal to the end right after opening means an empty folder, which is treated like
  // an absent one.
  if (entries == fs::directory_iterator()) return Issues{bios_import_issue()};
  return Issues{issue(codes::BIOS_SELECTION_REQUIRED,
                      "Abra a configuração do PCSX2 e selecione seu BIOS importado; depois confira a preparação "
                      "novamente.")};
}

// A non-empty selection decides alone; the folder's contents matter only without one. The folder
// is resolved first because both branches need it.
Result<Issues> check_pcsx2(const fs::path& data_folder) {
  const auto folder = pcsx2_bios_folder(data_folder);
  if (!folder) return std::unexpected(folder.error());
  const auto name = emulator_storage::read_ini_value(data_folder / "inis" / "PCSX2.ini", "filenames", "bios");
  if (!name) return std::unexpected(name.error());
  if (*name && !(*name)->empty()) return check_selected_bios(*folder, **name);
  return check_bios_folder(*folder);
}

// ---- Eden ------------------------------------------------------------------------------------------------

LauncherError keys_missing_issue() {
  return issue(codes::KEYS_MISSING,
               "Importe seu prod.keys completo para este firmware no Eden. O formato pode ser conferido pelo "
               "launcher; a validade das chaves para o jogo é verificada pelo emulador.");
}

// header_key and the five key families of the first five key generations.
bool has_required_keys(const KeyTable& keys) {
  if (!keys.contains("header_key")) return false;
  static constexpr std::array<std::string_view, 5> families = {"master_key", "key_area_key_application",
                                                               "key_area_key_ocean", "key_area_key_system", "titlekek"};
  // Builds names from "master_key_00" to "titlekek_04", 25 in all; a single missing one fails the
  // test.
  for (const std::string_view index : {"00", "01", "02", "03", "04"}) {
    for (const std::string_view family : families) {
      if (!keys.contains(std::string(family) + "_" + std::string(index))) return false;
    }
  }
  return true;
}

// The key file's table when it exists; its structure must pass.
Result<std::optional<KeyTable>> read_key_file(const fs::path& path, KeyFileMode mode) {
  const auto content = read_optional_file(path, max_key_file_bytes);
  if (!content) return std::unexpected(content.error());
  // Absence is not an error at this level; check_eden raises an issue for a missing prod.keys and
  // accepts a missing title.keys.
  if (!*content) return std::nullopt;
  auto keys = check_key_file(as_bytes(**content), mode);
  if (!keys) return std::unexpected(keys.error());
  return std::move(*keys);
}

// Accepts 32 hexadecimal digits followed by ".nca" or ".cnmt.nca". Only lower case matches, so
// callers fold the name first.
bool is_title_content_name(std::string_view name) {
  std::string_view stem = name;
  // The longer suffix must be tried first: "<32 digits>.cnmt.nca" also ends in ".nca", and
  // removing just 4 characters would leave a stem of 37 that fails the length test.
  if (stem.ends_with(".cnmt.nca")) {
    stem.remove_suffix(9);
  } else if (stem.ends_with(".nca")) {
    stem.remove_suffix(4);
  } else {
    return false;
  }
  return stem.size() == 32 &&
         std::ranges::all_of(stem, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "000000" and two hexadecimal digits: the folders Eden installs firmware contents into.
bool is_content_folder_name(std::string_view name) {
  // The length test guarantees that substr(6) holds exactly two characters, as in "0000001f".
  return name.size() == 8 && name.starts_with("000000") &&
         std::ranges::all_of(name.substr(6), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::unexpected<LauncherError> firmware_link() {
  return fail(codes::SAVE_DIRECTORY_UNSAFE, "A pasta de firmware contém um link. Revise o armazenamento do emulador.");
}

// The registered folder, reached from the data folder one folder at a time without following a link, so
// that neither it nor a folder above it can lead elsewhere; none when a folder on the way is missing.
Result<std::optional<managed_path::OpenFile>> open_registered_folder(const fs::path& data_folder,
                                                                     const fs::path& registered) {
  // A comparison of text only, with no link resolved. For /data and
  // /data/nand/system/Contents/registered it leaves four components to open in turn.
  const fs::path relative = registered.lexically_normal().lexically_relative(data_folder.lexically_normal());
  // A setting that names the folder by a path outside the data folder reaches it only through a link.
  if (relative.empty() || *relative.begin() == "..") return firmware_link();
  auto folder = managed_path::open_folder(data_folder, "", false);
  for (const fs::path& component : relative) {
    // Tests the open made in the previous round, or that of the data folder in the first; the last
    // one is tested after the loop.
    if (!folder) return std::unexpected(folder.error());
    struct stat info {};
    // Looks the component up in the parent that is held open and describes a link itself, not its
    // target, so a link can be told from a folder.
    if (::fstatat(folder->fd(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return filesystem_error();
    }
    if (S_ISLNK(info.st_mode)) return firmware_link();
    // The child is opened through the parent's descriptor before the assignment replaces the
    // parent, so the path is not walked again from the top.
    folder = managed_path::open_folder_at(folder->fd(), component.native(), false);
  }
  if (!folder) return std::unexpected(folder.error());
  return std::move(*folder);
}

// What the walk of the registered folder has met so far.
struct FirmwareWalk {
  std::size_t entries = 0;
  bool content = false;
  bool truncated = false;  // a content file too short to be one
};

// Judges the content files of the open folder and, at the top level, walks its content folders too. A
// split content file is a folder judged by its first part.
Result<void> walk_firmware_folder(const managed_path::OpenFile& folder, bool top_level, FirmwareWalk& walk) {
  // A failure inside the callback must not be lost as an issue would be: links, unreadable entries
  // and too many entries make the check fail instead of reporting bad firmware.
  return install::for_each_entry(install::listing_of(folder), [&](std::string_view entry) -> Result<void> {
    // Counts before any filtering, so unrelated files use up the limit as well. Entry 8192 is
    // still accepted; the next one fails.
    if (++walk.entries > max_firmware_entries) return std::unexpected(unknown_file_error());
    const std::string name(entry);
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return filesystem_error();
    // Comes before the name tests, so a link is refused even when its name has nothing to do with
    // firmware.
    if (S_ISLNK(info.st_mode)) return firmware_link();
    const std::string lower = lower_ascii(name);
    // Inner calls pass false for top_level, so the recursion goes one level down and no further.
    if (top_level && S_ISDIR(info.st_mode) && is_content_folder_name(lower)) {
      const auto inner = managed_path::open_folder_at(folder.fd(), name, false);
      if (!inner) return std::unexpected(inner.error());
      if (auto walked = walk_firmware_folder(*inner, false, walk); !walked) return walked;
    }
    // Entries with other names are ignored. A content folder just walked also leaves here, as its
    // 8 characters cannot match.
    if (!is_title_content_name(lower)) return {};
    const auto file =
        managed_path::open_regular_file_at(folder.fd(), S_ISDIR(info.st_mode) ? name + "/00" : name, false);
    if (!file) return std::unexpected(file.error());
    const auto length = file_length(*file);
    if (!length) return std::unexpected(length.error());
    // Set for a short file too, so that it is reported as invalid firmware and not as missing
    // firmware.
    walk.content = true;
    // Once set, the flag stays: one short file is enough, whatever the later ones look like.
    walk.truncated = walk.truncated || *length < min_firmware_content_bytes;
    return {};
  });
}

// Returns none when content was found and no file was too short. An absent or empty nand_directory
// setting means "nand" in the data folder.
Result<std::optional<LauncherError>> check_eden_firmware(const fs::path& data_folder) {
  const auto nand =
      emulator_storage::read_ini_value(data_folder / "config" / "qt-config.ini", "data storage", "nand_directory");
  if (!nand) return std::unexpected(nand.error());
  const auto folder = resolve_inside_data_dir(data_folder, *nand && !(*nand)->empty() ? **nand : "nand");
  if (!folder) return std::unexpected(folder.error());
  const auto registered = open_registered_folder(data_folder, *folder / "system" / "Contents" / "registered");
  if (!registered) return std::unexpected(registered.error());
  FirmwareWalk walk;
  // When the registered folder does not exist, walk keeps its initial values and the result is the
  // missing-firmware issue.
  if (*registered) {
    if (auto walked = walk_firmware_folder(**registered, true, walk); !walked) return std::unexpected(walked.error());
  }
  if (!walk.content) {
    return issue(codes::FIRMWARE_MISSING,
                 "Instale seu firmware pelo Eden e confira a preparação novamente. Homebrews NRO/NSO não exigem "
                 "esta etapa.");
  }
  if (walk.truncated) {
    return issue(codes::FIRMWARE_INVALID,
                 "Há conteúdo de firmware vazio ou truncado. Reinstale-o pelo Eden; a confirmação criptográfica é "
                 "feita pelo emulador.");
  }
  return std::nullopt;
}

LauncherError unsupported_entry_point() {
  return issue(codes::ENTRYPOINT_UNSUPPORTED,
               "O arquivo não é um executável reconhecido deste console. Revise o formato e a entrada principal da "
               "instalação.");
}

// Homebrew runs without keys or firmware: its header alone decides.
Result<Issues> check_switch_homebrew(const fs::path& entry_point, bool nro) {
  // A file shorter than the requested size gives fewer bytes, not an error, and what there is goes
  // to the header test.
  const auto header = read_file_range(entry_point, 0, switch_header_bytes);
  if (!header) return std::unexpected(header.error());
  if (is_switch_homebrew(as_bytes(*header), nro)) return Issues{};
  return Issues{unsupported_entry_point()};
}

// An nro or nso entry point returns before keys and firmware are looked at. Otherwise missing keys
// and a firmware problem are gathered together, so the user sees both at once; a key file with a
// bad structure ends the check as an error.
Result<Issues> check_eden(const fs::path& data_folder, const std::optional<fs::path>& entry_point) {
  if (entry_point) {
    const std::string extension = extension_of(*entry_point);
    if (extension == "nro" || extension == "nso") return check_switch_homebrew(*entry_point, extension == "nro");
  }
  Issues issues;
  const auto product_keys = read_key_file(data_folder / "keys" / "prod.keys", KeyFileMode::productKeys);
  if (!product_keys) return std::unexpected(product_keys.error());
  if (!*product_keys || !has_required_keys(**product_keys)) issues.push_back(keys_missing_issue());
  // Read only for its structure: an absent file is fine, and the table itself is not used.
  const auto title_keys = read_key_file(data_folder / "keys" / "title.keys", KeyFileMode::titleKeys);
  if (!title_keys) return std::unexpected(title_keys.error());
  const auto firmware = check_eden_firmware(data_folder);
  if (!firmware) return std::unexpected(firmware.error());
  if (*firmware) issues.push_back(std::move(**firmware));
  return issues;
}

// ---- RPCS3 -----------------------------------------------------------------------------------------------

Result<Issues> check_rpcs3(const fs::path& data_folder, PackageTarget target) {
  // The firmware is looked for where the configuration places /dev_flash/, which need not be the
  // default folder.
  const auto roots = emulator_storage::check_rpcs3_vfs(data_folder, target);
  if (!roots) return std::unexpected(roots.error());
  // at() cannot throw here: a successful check_rpcs3_vfs has filled in all five devices.
  const fs::path module = fs::path(roots->at("/dev_flash/")) / "sys" / "external" / "liblv2.sprx";
  // Asked separately so that firmware that is not installed and firmware that is not recognised
  // lead to different advice.
  const auto absent = is_absent(module);
  if (!absent) return std::unexpected(absent.error());
  if (*absent) {
    return Issues{
        issue(codes::FIRMWARE_MISSING,
              "Abra a configuração do RPCS3 e instale seu firmware em File > Install Firmware. Um arquivo PUP "
              "apenas copiado não está instalado.")};
  }
  const auto valid = check_ps3_executable(module);
  if (!valid) return std::unexpected(valid.error());
  if (*valid) return Issues{};
  return Issues{issue(codes::FIRMWARE_INVALID,
                      "O módulo liblv2.sprx do firmware instalado não pôde ser reconhecido. Reinstale o firmware pelo "
                      "RPCS3.")};
}

// ---- Entry points ----------------------------------------------------------------------------------------

// A 3DS card image's first partition, or the partition itself, must say it is not encrypted.
Result<std::optional<LauncherError>> check_3ds_image(const fs::path& entry_point) {
  auto header = read_file_range(entry_point, 0, ctr_block_bytes);
  if (!header) return std::unexpected(header.error());
  // For a card image the header is replaced by that of its first partition, so both forms go
  // through the same tests below.
  if (is_ncsd_header(as_bytes(*header))) {
    const std::uint64_t partition = ncsd_first_partition(as_bytes(*header));
    // Zero is taken as having no partition to read; going on would read the card header at offset
    // 0 again.
    if (partition == 0) return unsupported_entry_point();
    header = read_file_range(entry_point, partition, ctr_block_bytes);
    if (!header) return std::unexpected(header.error());
  }
  // Identity comes before encryption, so the advice to export a decrypted copy is given only for a
  // recognised partition.
  if (!is_ncch_header(as_bytes(*header))) return unsupported_entry_point();
  if (is_decrypted_ncch(as_bytes(*header))) return std::nullopt;
  return issue(codes::ENCRYPTED_CONTENT,
               "Esta versão do Azahar requer uma cópia descriptografada do seu jogo. Exporte-a no formato aceito pelo "
               "emulador antes de instalar no launcher.");
}

// Only asked for wud and wux entry points. An absent keys.txt and one that fails the test give the
// same issue.
Result<std::optional<LauncherError>> check_wiiu_disc_keys(const fs::path& data_folder) {
  const auto keys = read_optional_file(data_folder / "keys.txt", max_key_file_bytes);
  if (!keys) return std::unexpected(keys.error());
  if (*keys && check_cemu_keys(as_bytes(**keys))) return std::nullopt;
  return issue(codes::KEYS_MISSING,
               "Este disco WUD/WUX exige suas chaves em keys.txt na pasta de dados do Cemu. Importe o arquivo; o Cemu "
               "verifica a chave específica ao abrir o jogo.");
}

Result<std::optional<LauncherError>> check_ps3_entry_point(const fs::path& entry_point) {
  // Among .bin files only EBOOT.BIN, in either case, can be an entry point; files with other
  // extensions are judged by content alone.
  if (extension_of(entry_point) == "bin" && !is_eboot_bin(entry_point.filename().native())) {
    return unsupported_entry_point();
  }
  const auto valid = check_ps3_executable(entry_point);
  if (!valid) return std::unexpected(valid.error());
  if (*valid) return std::nullopt;
  return unsupported_entry_point();
}

// None means that nothing was found against the file, which includes kinds and extensions that
// have no test here. RPCS3 is the one kind whose entry point is judged whatever its extension.
Result<std::optional<LauncherError>> check_entry_point(EmulatorKind kind, const fs::path& data_folder,
                                                       const fs::path& entry_point) {
  const std::string extension = extension_of(entry_point);
  switch (kind) {
    case EmulatorKind::azahar:
      if (extension == "3ds" || extension == "cci" || extension == "cxi" || extension == "app") {
        return check_3ds_image(entry_point);
      }
      break;
    case EmulatorKind::cemu:
      if (extension == "wud" || extension == "wux") return check_wiiu_disc_keys(data_folder);
      break;
    case EmulatorKind::rpcs3:
      return check_ps3_entry_point(entry_point);
    default:
      break;
  }
  return std::nullopt;
}

Result<Issues> check_own_files(EmulatorKind kind, const fs::path& data_folder, PackageTarget target,
                               const std::optional<fs::path>& entry_point) {
  switch (kind) {
    case EmulatorKind::melonDs:
      return check_melonds_system_files(data_folder);
    case EmulatorKind::pcsx2:
      return check_pcsx2(data_folder);
    case EmulatorKind::eden:
      return check_eden(data_folder, entry_point);
    case EmulatorKind::rpcs3:
      return check_rpcs3(data_folder, target);
    // Kinds without a check of their own report no issues, and their entry point may still be
    // judged afterwards.
    default:
      return Issues{};
  }
}

}  // namespace

// Returns the whole file or an error, never a shortened text. The length test refuses a large file
// before it is read; the second test catches one that grew in between.
Result<std::string> read_capped_file(const fs::path& path, std::size_t limit) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  const auto length = file_length(*file);
  if (!length) return std::unexpected(length.error());
  if (*length > limit) return std::unexpected(unknown_file_error());
  // Asks for one byte more than allowed: with a limit of 100, getting 101 bytes back shows that
  // the file is too long, while 100 could not.
  auto bytes = os::read_up_to(file->fd(), limit + 1);
  if (!bytes) return filesystem_error();
  if (bytes->size() > limit) return std::unexpected(unknown_file_error());
  return std::move(*bytes);
}

Result<std::uint64_t> regular_file_length(const fs::path& path) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  return file_length(*file);
}

// Keeps "not there" apart from "cannot tell", which is an error, so an unreadable folder is not
// reported as a missing file.
Result<bool> is_absent(const fs::path& path) {
  const std::optional<bool> exists = emulator_storage::entry_exists(path);
  if (!exists) return filesystem_error();
  return !*exists;
}

// Only absence gives none; a file that exists but is too large or cannot be opened is an error.
Result<std::optional<std::string>> read_optional_file(const fs::path& path, std::size_t limit) {
  const auto absent = is_absent(path);
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return std::nullopt;
  auto bytes = read_capped_file(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

// May return fewer bytes than asked, or none when offset lies at or past the end, so callers must
// not count on the full length.
Result<std::string> read_file_range(const fs::path& path, std::uint64_t offset, std::size_t length) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  // Offsets can come from a file's own header, so one too large for off_t is refused before the
  // cast could turn it negative.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(file->fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return filesystem_error();
  }
  auto bytes = os::read_up_to(file->fd(), length);
  if (!bytes) return filesystem_error();
  return std::move(*bytes);
}

// Accepts a plain ELF file, or a container whose header gives the offset of an ELF header inside
// it. False means not recognised; errors are kept for files that cannot be read.
Result<bool> check_ps3_executable(const fs::path& path) {
  const auto header = read_file_range(path, 0, ps3_header_bytes);
  if (!header) return std::unexpected(header.error());
  // Too short to hold the 64 bytes the header tests work on, so the file is simply not an
  // executable.
  if (header->size() < 64) return false;
  const auto length = regular_file_length(path);
  if (!length) return std::unexpected(length.error());
  // The literal is split because "\x7F" directly followed by "E" would be read as one longer
  // hexadecimal escape.
  if (header->starts_with("\x7F"
                          "ELF"))
    return is_ps3_elf_header(as_bytes(*header), *length);
  const auto embedded = ps3_self_elf_offset(as_bytes(*header), *length);
  if (!embedded) return false;
  // The embedded header can lie beyond the bytes already read, so it is fetched with a read of its
  // own.
  const auto elf = read_file_range(path, *embedded, 64);
  if (!elf) return std::unexpected(elf.error());
  return is_ps3_elf_identity(as_bytes(*elf));
}

// Checks the path with links followed but returns it as written, unresolved.
// open_registered_folder depends on that: in a resolved path it would no longer see the links it
// has to refuse.
Result<fs::path> resolve_inside_data_dir(const fs::path& data_folder, std::string_view value) {
  if (auto inside = emulator_storage::check_path_inside(data_folder, value, true); !inside) {
    return std::unexpected(inside.error());
  }
  const fs::path path(value);
  return path.is_absolute() ? path : data_folder / path;
}

Result<fs::path> pcsx2_bios_folder(const fs::path& data_folder) {
  const auto folder = emulator_storage::read_ini_value(data_folder / "inis" / "PCSX2.ini", "folders", "bios");
  if (!folder) return std::unexpected(folder.error());
  // An absent or empty setting means the "bios" folder in the data folder; the default goes
  // through the same check, as it may be a link.
  return resolve_inside_data_dir(data_folder, *folder && !(*folder)->empty() ? **folder : "bios");
}

LauncherError system_config_error() {
  return {codes::EMULATOR_CONFIG,
          "Não foi possível verificar a configuração dos arquivos de sistema. Revise-a no emulador."};
}

bool is_eboot_bin(std::string_view file_name) { return lower_ascii(file_name) == "eboot.bin"; }

// An empty list means that no problem was found. Issues from the data folder come first and the
// one about the entry point last.
Result<std::vector<LauncherError>> check_system_files(const emulator::EmulatorProfile& profile,
                                                      const fs::path& data_folder, PackageTarget target,
                                                      const std::optional<fs::path>& entry_point) {
  auto issues = check_own_files(profile.kind, data_folder, target, entry_point);
  if (!issues) return issues;
  // Eden's homebrew verdict is already its entry point's check.
  if (!entry_point || profile.kind == EmulatorKind::eden) return issues;
  const auto entry_issue = check_entry_point(profile.kind, data_folder, *entry_point);
  // A failure here replaces the whole result, including the issues already gathered.
  if (!entry_issue) return std::unexpected(entry_issue.error());
  if (*entry_issue) issues->push_back(std::move(**entry_issue));
  return issues;
}

}  // namespace launcher::emulator_system
