// RetroArch system files are matched by size and MD5 and published under the name the profile lists without ever
// replacing a file; standalone emulators take their files through the data-folder import.
#include "emulators/profiles/emulator_import.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/sha256.hpp"
#include "emulators/profiles/emulator_import_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "emulators/system/emulator_system.hpp"
#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator {
namespace fs = std::filesystem;
namespace {

// Held only while the override is read or changed. Readers get a copy of the list, so they need no
// lock afterwards.
std::mutex specs_override_mutex;
std::optional<std::pair<std::string, std::vector<SystemFileSpec>>> specs_override;  // guarded by the mutex

std::unexpected<LauncherError> unknown_system_file() {
  return fail(codes::SYSTEM_FILE_UNKNOWN,
              "O tamanho e o hash deste arquivo não correspondem a um arquivo de sistema conhecido do perfil.");
}

std::unexpected<LauncherError> system_file_conflict() {
  return fail(codes::SYSTEM_FILE_CONFLICT, "Já existe um arquivo diferente neste destino. Revise-o antes de importar.");
}

// MD5 gives 16 bytes, so the result has 32 lower-case hex digits, the form the specs' `md5` is
// compared with. A failure inside OpenSSL is thrown, not returned as a Result.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
  return to_lower_hex(std::span(digest, length));
}

// Asks the descriptor, not the path, so the length belongs to the file that is then read even if
// the path is replaced meanwhile.
Result<std::uint64_t> open_file_length(const managed_path::OpenFile& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(LauncherError::from_io_error());
  return static_cast<std::uint64_t>(info.st_size);
}

// At most `limit` bytes from the start of the open file.
Result<std::string> read_at_most(const managed_path::OpenFile& file, std::size_t limit) {
  auto bytes = os::read_up_to(file.fd(), limit);
  if (!bytes) return std::unexpected(LauncherError::from_io_error());
  return std::move(*bytes);
}

Result<std::string> import_retroarch_file(const EmulatorStorage& storage, const EmulatorProfile& profile,
                                          const fs::path& source) {
  const std::vector<SystemFileSpec> specs = system_file_specs(profile);
  const auto file = managed_path::open_regular_file(source, false);
  if (!file) return std::unexpected(file.error());
  const auto length = open_file_length(*file);
  if (!length) return std::unexpected(length.error());
  // Turns away a file of the wrong length before anything is read or hashed.
  if (std::ranges::none_of(specs, [&](const SystemFileSpec& spec) { return spec.size_bytes == *length; })) {
    return unknown_system_file();
  }
  const auto bytes = read_at_most(*file, max_system_file_read);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string digest = md5_hex(*bytes);
  // Compares the number of bytes actually read, not the earlier length, because the file may have
  // grown or shrunk in between. Size and MD5 must match within the same spec.
  const auto spec = std::ranges::find_if(specs, [&](const SystemFileSpec& candidate) {
    return candidate.size_bytes == bytes->size() && candidate.md5 == digest;
  });
  if (spec == specs.end()) return unknown_system_file();

  const auto folder = managed_path::create_dir_all(storage.root, "emulators/system/" + profile.id);
  if (!folder) return std::unexpected(folder.error());
  // The name comes from the matched spec, so whatever the user's file was called has no influence
  // on the target.
  const fs::path target = *folder / spec->name;
  std::error_code error;
  // A missing target is not an error here: exists() returns false and leaves `error` clear. Other
  // failures, such as a folder that cannot be searched, set it.
  const bool stored = fs::exists(target, error);
  if (error) return std::unexpected(LauncherError::from_io_error());
  // Published whole or not at all: a copy cut short would be refused as different from then on. A copy
  // that appeared meanwhile is judged like one that was there before.
  if (!stored) {
    const auto published = emulator_storage::publish_new_file(*folder, spec->name, *bytes);
    if (!published) return std::unexpected(published.error());
    // False means another file took the name first, and the comparison below then decides.
    if (*published) return spec->name;
  }
  // Importing the same file twice therefore succeeds, while a different file under that name is
  // left untouched and reported as a conflict.
  const auto matches = md5_file(target, *spec);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return system_file_conflict();
  return spec->name;
}

Result<std::string> import_standalone_file(const EmulatorStorage& storage, const EmulatorProfile& profile,
                                           const fs::path& source) {
  const auto registration = load_registration(storage, profile.id);
  if (!registration) return std::unexpected(registration.error());
  // The outer Result tells whether loading worked, the inner value whether a registration exists
  // at all.
  if (!*registration) {
    return fail(codes::EMULATOR_MISSING, "Prepare o emulador antes de importar arquivos de sistema.");
  }
  // Held until the import ends: no session may start on the folder meanwhile.
  const auto lock = emulator_storage::lock_data_directory(storage.root, profile.kind, storage.target);
  if (!lock) return std::unexpected(lock.error());
  // The registration was loaded before the lock was taken and may have changed since, so it is
  // checked again now that the lock is held.
  if (auto current = check_registration_current(storage, **registration); !current) {
    return std::unexpected(current.error());
  }
  const auto& data_folder = (*registration)->data_directory;
  if (!data_folder) {
    return fail(codes::SAVE_DIRECTORY_PENDING, "Prepare a pasta de dados do emulador antes de importar.");
  }
  // The lock is a local variable, so it is released only after this call has produced its result.
  return emulator_system::import_into_data_directory(profile, *data_folder, source);
}

}  // namespace

std::vector<SystemFileSpec> system_file_specs(const EmulatorProfile& profile) {
  const std::lock_guard lock(specs_override_mutex);
  // The override replaces the list of the one profile it names; other profiles keep their own.
  if (specs_override && specs_override->first == profile.id) return specs_override->second;
  return profile.system_files;
}

namespace testing {

// There is one slot for the whole process. A second object replaces the first one's list, and
// whichever is destroyed first clears the slot, so their lifetimes must not overlap.
ScopedSystemFiles::ScopedSystemFiles(std::string profile_id, std::vector<SystemFileSpec> specs) {
  const std::lock_guard lock(specs_override_mutex);
  specs_override.emplace(std::move(profile_id), std::move(specs));
}

ScopedSystemFiles::~ScopedSystemFiles() {
  const std::lock_guard lock(specs_override_mutex);
  specs_override.reset();
}

}  // namespace testing

Result<bool> md5_file(const fs::path& path, const SystemFileSpec& spec) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  const auto length = open_file_length(*file);
  if (!length) return std::unexpected(length.error());
  if (*length != spec.size_bytes) return false;
  // The extra byte reveals a file that grew after it was measured: for a listed size of 1000, up
  // to 1001 bytes are read, and getting 1001 makes the answer false.
  const auto bytes = read_at_most(*file, spec.size_bytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes->size() == spec.size_bytes && md5_hex(*bytes) == spec.md5;
}

Result<std::string> import_system_file(const EmulatorStorage& storage, std::string_view profile_id,
                                       const fs::path& source) {
  const auto profile = find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  // The profile's kind picks the route: standalone emulators need a registration and a data
  // folder, while the others only need the storage root.
  if (standalone(profile->kind)) return import_standalone_file(storage, *profile, source);
  return import_retroarch_file(storage, *profile, source);
}

}  // namespace launcher::emulator
