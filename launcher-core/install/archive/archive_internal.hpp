#pragma once
// What the format readers of the extractor share; not part of the module's interface.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "install/archive/archive.hpp"

namespace launcher::archive {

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
  std::vector<std::thread> workers_;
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
