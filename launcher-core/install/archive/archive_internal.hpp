#pragma once
// What the format readers of the extractor share; not part of the module's interface.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/archive/archive.hpp"
#include "runtime/joined_thread.hpp"
#include "sevenz/source.hpp"

namespace launcher::archive {

inline constexpr std::uint64_t max_registered_paths = 20000;
inline constexpr std::uint64_t header_read_budget = 16 * 1024 * 1024;

inline constexpr std::size_t chunk_size = 64 * 1024;

LauncherError invalid_archive();
LauncherError limit_exceeded();
LauncherError unsupported_archive();

// What an entry's data is read from, chunk by chunk; 0 bytes is the end. A failure is the
// entry's "INVALID_ARCHIVE" unless the reader knows a better record.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Writes one regular file pulled from `reader` and records it.
Result<void> write_entry(ExtractionContext& context, std::string_view path, std::optional<std::uint64_t> declared_size,
                         EntryReader& reader);

// How much of a zip, 7z or rar archive may be read before entry data starts; shared by every reader
// of the archive file (the decoders may run on other threads).
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t bytes = header_read_budget)
      : remaining_(std::make_shared<std::atomic<std::uint64_t>>(bytes)) {}
  void unlimit() const { remaining_->store(sevenz::unlimited_budget); }
  std::uint64_t remaining() const { return remaining_->load(); }
  // Takes up to `wanted` bytes; 0 when spent.
  std::uint64_t grant(std::uint64_t wanted) const;
  void charge(std::uint64_t used) const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> remaining_;
};

// The archive file as every format reader sees it: positioned reads charged to the budget.
class BudgetReader final : public sevenz::ArchiveSource {
 public:
  BudgetReader(int fd, ReadBudget budget) : fd_(fd), budget_(std::move(budget)) {}

  sevenz::IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  sevenz::IoResult<void> seek(std::uint64_t position) override;
  sevenz::IoResult<std::uint64_t> size() override;
  std::uint64_t position() const { return position_; }

 private:
  int fd_;  // borrowed from the extraction
  ReadBudget budget_;
  std::uint64_t position_ = 0;
};

// Declared links are validated but never created: a package that declares one cannot be extracted.
Result<void> create_links(ExtractionContext& context, const LinkMap& links);

// Entry names of emulator packages may use backslashes; they become "/".
std::string normalize_entry_name(std::string_view name);

// Reads `reader` to its end; every byte must be zero. Returns the count.
Result<std::uint64_t> check_trailing_zeros(const ExtractionContext& context, EntryReader& reader);

// The 7z reader's failures: unsupported methods and graphs, the memory limit, everything else damage.
LauncherError map_7z_error(const sevenz::Archive7zError& error);

// Reads a file sequentially from its current position; the archive file of a raw artifact.
class FileReader final : public EntryReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

LauncherError filesystem_error();

// Makes the finished files of one extraction durable while the next ones are written. Writeback of a
// file starts as it is handed over, and a few threads wait for the flushes side by side, so the file
// system commits its journal once for many files rather than once per file. Attached to the context
// for its lifetime, once its threads run.
class FileFlusher {
 public:
  explicit FileFlusher(ExtractionContext& context);
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;
  ~FileFlusher();

  // Takes the file about to be recorded next; waits while too many are still open. Fails as soon as
  // an earlier flush has failed.
  Result<void> submit(managed_path::OpenFile file);

  // Waits for every flush. A failed one is the extraction's outcome, whatever came after it, and the
  // file list then ends before that file, as if it had failed before it was recorded.
  Result<void> finish(Result<void> extracted);

 private:
  struct Pending {
    std::size_t index;  // its place in the context's file list
    managed_path::OpenFile file;
  };

  void work();
  void stop_workers();

  ExtractionContext& context_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable room_;
  std::deque<Pending> queue_;
  std::size_t open_ = 0;  // handed over and not yet closed
  bool closing_ = false;
  std::optional<std::size_t> failed_;  // the lowest index whose flush failed
  std::vector<runtime::JoinedThread> workers_;
};

// The byte length of an open file.
Result<std::uint64_t> file_length(int fd);

// Positions the open archive at its start again, for the next reader.
Result<void> rewind(int fd);

inline constexpr std::uint64_t max_link_size = 1024;

// Entry names stored in the old DOS code page (zip names without the UTF-8 flag, RAR 4 OEM names).
Result<std::string> from_code_page_437(std::string_view name);
// A name stored without an encoding flag: Unix and macOS tools write their own bytes, UTF-8 nowadays, so
// such a name is UTF-8 when it is valid UTF-8; every other name is code page 437.
Result<std::string> name_without_encoding(std::string_view name, bool from_unix_host);
bool valid_utf8(std::string_view text);

// A link entry's data, read as at most one byte more than a target may have, so an overlong one shows.
Result<std::string> read_link_target(EntryReader& data);
// The data of a link entry must be its declared target, itself a valid relative path.
Result<void> check_link_target(const LinkMap* links, const std::string& name, std::string_view target);

Result<void> extract_zip(ExtractionContext& context, int fd, const LinkMap* links);
Result<void> extract_7z(ExtractionContext& context, int fd, const LinkMap* links);
Result<void> extract_rar(ExtractionContext& context, int fd);

}  // namespace launcher::archive
