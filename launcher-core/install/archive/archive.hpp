#pragma once
// The one extractor for everything unpacked into the library: game artifacts (raw, zip, 7z, rar),
// emulator packages (zip, 7z, tar.xz) and shared emulator resources (zip). Every entry goes through the
// same checks, so no archive can leave its destination, pass its entry or byte limits or fill the disk,
// and every file written is recorded with its size and SHA-256.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/records/installation.hpp"
#include "base/records/manifest.hpp"
#include "base/sha256.hpp"
#include "install/archive/space_probe.hpp"
#include "os/managed_path.hpp"
#include "queue/job_control.hpp"

namespace launcher::archive {

inline constexpr std::uint64_t default_entry_limit = 15000;
inline constexpr std::uint64_t package_entry_limit = 20000;  // 7z packages and the shared resources zip
inline constexpr std::uint64_t resources_byte_budget = 512ull * 1024 * 1024;

// The format an archive is extracted as: the manifest's `ArchiveFormat`, index 0 raw, 1 zip, 2 7z, 3 rar.
using Format = ArchiveFormat;

// Link path -> target, both relative; declared by emulator packages only.
using LinkMap = std::map<std::string, std::string>;

// Makes an open file's data durable (fsync); false on failure.
bool flush_to_disk(int fd);

class FileFlusher;

// The state of one extraction; one context may receive several archives (the artifacts of one job),
// and its limits and path rules then hold for all of them together.
class ExtractionContext {
 public:
  // Ensures `root` exists as a real folder and opens it. The probe is borrowed and must outlive the
  // context (`install::available_space_probe` does).
  static Result<ExtractionContext> create(std::filesystem::path root, std::uint64_t max_bytes,
                                          download::JobControl control, const SpaceProbe& space_probe);
  // Extracts into the open `folder`, which `root` names; every entry is created relative to the
  // descriptor, so the extraction stays in that folder whatever happens to its path meanwhile.
  static Result<ExtractionContext> create(managed_path::OpenFile folder, std::filesystem::path root,
                                          std::uint64_t max_bytes, download::JobControl control,
                                          const SpaceProbe& space_probe);

  // Registers an entry's path before anything of it is written: the path rules, the entry limit,
  // and no second path equal to it but for letter case, no file standing where a folder is needed.
  Result<void> register_entry(std::string_view path, bool is_directory);

  // Ends the extraction: the files written, in the order written.
  std::vector<InstalledFile> into_files() &&;

  const std::filesystem::path& root() const { return root_; }
  // The destination folder, open; entries are created below it only through these two.
  Result<managed_path::OpenFile> create_folder(std::string_view relative) const;
  Result<managed_path::OpenFile> create_file(std::string_view relative) const;
  const std::vector<InstalledFile>& files() const { return files_; }
  const download::JobControl& control() const { return control_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t remaining_bytes() const { return max_bytes_ - bytes_written_; }

  // The only field a creator changes directly: 7z packages and the resources zip allow 20,000.
  std::uint64_t entry_limit = default_entry_limit;

  // How a finished file is made durable; tests put a failing disk in its place.
  using FlushFile = bool (*)(int fd);
  FlushFile flush_file = flush_to_disk;

 private:
  friend class EntryWriter;
  friend class FileFlusher;
  struct Registered {
    std::string path;
    bool is_directory = false;
    bool is_explicit = false;
  };

  ExtractionContext(managed_path::OpenFile folder, std::filesystem::path root, std::uint64_t max_bytes,
                    download::JobControl control, const SpaceProbe& space_probe);
  Result<void> register_prefix(std::string_view prefix, bool is_directory, bool is_entry);
  // Hands a finished file to the extraction's flusher, or flushes it here when none runs.
  Result<void> flush(managed_path::OpenFile file);

  std::vector<InstalledFile> files_;
  managed_path::OpenFile folder_;
  std::filesystem::path root_;
  std::unordered_map<std::string, Registered> entries_;  // key: Unicode upper case of the path
  download::JobControl control_;
  const SpaceProbe* space_probe_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t entry_count_ = 0;   // entry_count: the entries registered so far
  FileFlusher* flusher_ = nullptr;  // set while an archive is extracted
};

// Where a reader that pushes data (the RAR decoders) writes one entry. The first failure lands in
// `error()` and ends the entry; the reader's own failure that follows is then beside the point.
class EntryWriter {
 public:
  EntryWriter(ExtractionContext& context, managed_path::OpenFile file, std::optional<std::uint64_t> declared_size);

  // Writes one chunk; false after a failure, whose record is in `error()`.
  bool write(std::span<const std::uint8_t> bytes);
  // Checks the count against the declared size, flushes the file and records it under `path`. During
  // an extraction the flush completes in the background before the extraction returns.
  Result<void> finish(std::string path);

  const std::optional<LauncherError>& error() const { return error_; }
  std::uint64_t count() const { return count_; }

 private:
  Result<void> write_checked(std::span<const std::uint8_t> bytes);

  ExtractionContext& context_;
  managed_path::OpenFile file_;
  std::optional<std::uint64_t> declared_size_;
  std::optional<LauncherError> error_;
  Sha256 sha256_;
  std::uint64_t count_ = 0;
};

// Extracts one archive into the context. `raw_entry_name` names the one file of a raw artifact;
// `links` is given for emulator packages only. Both extractors return once every file they wrote is on
// the disk.
Result<void> extract_archive(ExtractionContext& context, const std::filesystem::path& archive_path,
                             ArchiveFormat format, std::string_view raw_entry_name, const LinkMap* links);
// The same for an archive already open (the very file whose digest was checked); read from its start.
Result<void> extract_archive(ExtractionContext& context, const managed_path::OpenFile& archive, ArchiveFormat format,
                             std::string_view raw_entry_name, const LinkMap* links);

Result<void> extract_tar_xz(ExtractionContext& context, const std::filesystem::path& archive_path);

}  // namespace launcher::archive
