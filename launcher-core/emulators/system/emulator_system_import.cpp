// The import of a user's BIOS or key file into an emulator's data folder. Every check that can refuse
// the file comes before anything is created; the file and its record are written under a temporary
// name and published without replacing anything, so a crash or a full disk never leaves a truncated
// file under the final name.
#include "base/install_path.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "emulators/storage/emulator_storage.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "emulators/system/emulator_system.hpp"
#include "emulators/system/emulator_system_formats.hpp"
#include "emulators/system/emulator_system_formats_internal.hpp"
#include "emulators/system/emulator_system_internal.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator_system {
namespace fs = std::filesystem;
using emulator::EmulatorKind;

namespace {

constexpr std::size_t max_record_bytes = 4096;
constexpr char records_folder[] = "launcher-imports";

std::unexpected<LauncherError> unknown_file() { return std::unexpected(unknown_file_error()); }

// The source's own name, as a plain file name.
Result<std::string> import_name(const fs::path& source) {
  std::string name = source.filename().native();
  if (name.empty() || !valid_utf8(name)) return unknown_file();
  if (auto valid = install::validate_relative_path(name); !valid) return std::unexpected(valid.error());
  if (name.find('/') != std::string::npos) return unknown_file();
  return name;
}

// The read limit of a file the kind imports under that name.
Result<std::size_t> accepted_limit(EmulatorKind kind, std::string_view name) {
  switch (kind) {
    case EmulatorKind::pcsx2:
      return max_bios_bytes;
    case EmulatorKind::cemu:
      if (name == "keys.txt") return max_key_file_bytes;
      break;
    case EmulatorKind::eden:
      if (name == "prod.keys" || name == "title.keys") return max_key_file_bytes;
      break;
    case EmulatorKind::rpcs3:
      return fail(codes::FIRMWARE_INSTALL_REQUIRED,
                  "Abra a configuração do RPCS3 e use File > Install Firmware para instalar seu arquivo PUP. Depois "
                  "confira a preparação novamente.");
    default:
      break;
  }
  return unknown_file();
}

bool has_expected_structure(EmulatorKind kind, std::string_view name, Bytes content) {
  switch (kind) {
    case EmulatorKind::pcsx2:
      return is_ps2_bios(content);
    case EmulatorKind::cemu:
      return check_cemu_keys(content);
    default:
      return check_key_file(content, name == "title.keys" ? KeyFileMode::titleKeys : KeyFileMode::productKeys)
          .has_value();
  }
}

// The folder the kind keeps the file in, created when it lies below the data folder.
Result<fs::path> destination_folder(EmulatorKind kind, const fs::path& data_folder) {
  fs::path folder;
  if (kind == EmulatorKind::pcsx2) {
    auto bios = pcsx2_bios_folder(data_folder);
    if (!bios) return bios;
    folder = bios->lexically_normal();
  } else {
    folder = kind == EmulatorKind::eden ? data_folder / "keys" : data_folder;
  }
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  const fs::path base = data_folder.lexically_normal();
  if (!emulator_storage::is_within(folder, base)) return std::unexpected(system_config_error());
  if (folder != base) {
    if (auto made = emulator_storage::create_below_root(base, folder); !made) return std::unexpected(made.error());
  }
  return folder;
}

// Publishes the bytes as folder/name, or confirms a file of that name that already holds them; a
// different file is never replaced.
Result<void> publish_or_confirm(const fs::path& folder, const std::string& name, std::string_view bytes,
                                std::size_t limit, std::string_view conflict_message) {
  const fs::path target = folder / name;
  auto existing = read_optional_file(target, limit);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    const auto published = emulator_storage::publish_new_file(folder, name, bytes);
    if (!published) return std::unexpected(published.error());
    if (*published) return {};
    // The name appeared meanwhile: judged like a file that was there before.
    existing = read_optional_file(target, limit);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) return emulator_storage::filesystem_error();
  }
  if (**existing == bytes) return {};
  return fail(codes::SYSTEM_FILE_CONFLICT, std::string(conflict_message));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(as_bytes(bytes));
  return digest.hex_digest();
}

// The record's members sorted, one per line, two spaces in, without a final line feed: records are
// compared byte for byte, so this layout never changes.
Result<std::string> import_record(const std::string& name, const std::string& profile_id, const std::string& sha256,
                                  std::uint64_t size) {
  json::Writer writer;
  writer.raw("{\n  \"filename\": ");
  writer.string(name);
  writer.raw(",\n  \"profileId\": ");
  writer.string(profile_id);
  writer.raw(",\n  \"sha256\": ");
  writer.string(sha256);
  writer.raw(",\n  \"sizeBytes\": ");
  writer.integer(size);
  writer.raw(",\n  \"validation\": \"structure-only\"\n}");
  if (!writer.ok()) return std::unexpected(LauncherError::from_json_error());
  return writer.take();
}

}  // namespace

Result<std::string> import_into_data_directory(const emulator::EmulatorProfile& profile, const fs::path& data_folder,
                                               const fs::path& source) {
  const auto name = import_name(source);
  if (!name) return name;
  const auto limit = accepted_limit(profile.kind, *name);
  if (!limit) return std::unexpected(limit.error());
  const auto content = read_capped_file(source, *limit);
  if (!content) return content;
  if (!has_expected_structure(profile.kind, *name, as_bytes(*content))) return unknown_file();

  const auto folder = destination_folder(profile.kind, data_folder);
  if (!folder) return std::unexpected(folder.error());
  if (auto placed = publish_or_confirm(*folder, *name, *content, max_bios_bytes,
                                       "Já existe um arquivo diferente neste destino. Preserve-o e revise-o antes de "
                                       "importar.");
      !placed) {
    return std::unexpected(placed.error());
  }

  const std::string content_digest = sha256_hex(*content);
  const auto record = import_record(*name, profile.id, content_digest, content->size());
  if (!record) return record;
  const auto records = managed_path::create_dir_all(data_folder, records_folder);
  if (!records) return std::unexpected(records.error());
  const std::string record_name = content_digest + "-" + sha256_hex(*name) + ".json";
  if (auto placed = publish_or_confirm(*records, record_name, *record, max_record_bytes,
                                       "O registro de importação mudou. Revise-o antes de importar novamente.");
      !placed) {
    return std::unexpected(placed.error());
  }
  return *name;
}

}  // namespace launcher::emulator_system
