// Zip archives: our pre-scan of the end records, then libarchive's seekable zip reader (it reads the
// central directory, so the modes and names listed are those the entries are written under; it
// handles ZIP64 and checks every entry's CRC-32). Two passes: the whole listing is checked and
// registered before any data is written.
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ranges>
#include <set>
#include <string>

#include "archive_internal.hpp"
#include "archive_zip_scan.hpp"

namespace launcher::archive {

namespace {

constexpr std::uint64_t max_link_size = 1024;

struct ListedEntry {
  std::string path;
  bool is_directory = false;
  bool is_link = false;
};

Result<zip_scan::Totals> run_prescan(const ExtractionContext& context, int fd) {
  auto length = file_length(fd);
  if (!length) return std::unexpected(length.error());
  auto read_at = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n <= 0) return false;
      out = out.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  auto totals = zip_scan::prescan(*length, read_at, context.entry_limit);
  if (totals) return *totals;
  switch (totals.error()) {
    case zip_scan::Failure::invalid:
      return std::unexpected(invalid_archive());
    case zip_scan::Failure::unsupported:
      return std::unexpected(unsupported_archive());
    case zip_scan::Failure::limit:
      return std::unexpected(limit_exceeded());
    case zip_scan::Failure::io:
      break;
  }
  return std::unexpected(filesystem_error());
}

// libarchive derives the Unix mode from the external attributes: the high 16 bits when set, a
// directory or file mode for MS-DOS entries.
Result<ListedEntry> list_entry(archive_entry* entry, const LinkMap* links) {
  const char* stored = archive_entry_pathname_utf8(entry);
  if (stored == nullptr) return std::unexpected(invalid_archive());
  ListedEntry listed{links != nullptr ? normalize_entry_name(stored) : std::string(stored)};
  const auto mode = static_cast<std::uint32_t>(archive_entry_mode(entry));
  if ((mode & 0xA000) == 0xA000) {
    const char* target = archive_entry_symlink_utf8(entry);
    if (links == nullptr || !links->contains(stored) || target == nullptr || std::strlen(target) > max_link_size) {
      return std::unexpected(invalid_archive());
    }
    listed.is_link = true;
  } else if (const auto type = mode & 0xF000; type != 0 && type != 0x4000 && type != 0x8000) {
    return std::unexpected(invalid_archive());
  }
  if (listed.path.ends_with('/')) {
    listed.path.pop_back();
    listed.is_directory = true;
  }
  listed.is_directory = listed.is_directory || (mode & 0xF000) == 0x4000;
  return listed;
}

// First pass: names, modes and encryption of every entry, registered before anything is written.
Result<void> list_entries(ExtractionContext& context, int fd, const ReadBudget& budget, const LinkMap* links,
                          std::uint64_t total_entries) {
  LibarchiveReader reader(fd, budget);
  if (!reader.open(archive_read_support_format_zip_seekable)) return std::unexpected(invalid_archive());
  std::set<std::string> link_set;
  archive_entry* entry = nullptr;
  for (std::uint64_t count = 0;; ++count) {
    const int status = archive_read_next_header(reader.handle(), &entry);
    if (status == ARCHIVE_EOF && count == total_entries) break;
    // The central directory must hold exactly the entries its end record counts.
    if ((status != ARCHIVE_OK && status != ARCHIVE_WARN) || count == total_entries) {
      return std::unexpected(invalid_archive());
    }
    if (archive_entry_is_encrypted(entry)) return std::unexpected(unsupported_archive());
    auto listed = list_entry(entry, links);
    if (!listed) return std::unexpected(listed.error());
    if (listed->is_link) link_set.insert(archive_entry_pathname_utf8(entry));
    if (auto registered = context.register_entry(listed->path, listed->is_directory); !registered) return registered;
  }
  if (links != nullptr && !std::ranges::equal(link_set, *links | std::views::keys)) {
    return std::unexpected(invalid_archive());
  }
  return {};
}

// Second pass: the data, in the same order.
Result<void> write_entries(ExtractionContext& context, int fd, const ReadBudget& budget, const LinkMap* links) {
  LibarchiveReader reader(fd, budget);
  if (!reader.open(archive_read_support_format_zip_seekable)) return std::unexpected(invalid_archive());
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.handle(), &entry);
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(LibarchiveEntryReader::failure_of(reader.handle(), false));
    }
    auto listed = list_entry(entry, links);
    if (!listed) return std::unexpected(listed.error());
    if (listed->is_link) {
      auto checked = check_link_target(links, archive_entry_pathname_utf8(entry), archive_entry_symlink_utf8(entry));
      if (!checked) return checked;
    } else if (listed->is_directory) {
      auto made = managed_path::create_dir_all(context.root(), listed->path);
      if (!made) return std::unexpected(made.error());
    } else {
      LibarchiveEntryReader data(reader.handle());
      std::optional<std::uint64_t> size;
      if (archive_entry_size_is_set(entry)) size = static_cast<std::uint64_t>(archive_entry_size(entry));
      auto written = write_entry(context, listed->path, size, data);
      if (!written) return written;
    }
  }
}

}  // namespace

Result<void> extract_zip(ExtractionContext& context, int fd, const LinkMap* links) {
  auto totals = run_prescan(context, fd);
  if (!totals) return std::unexpected(totals.error());
  ReadBudget budget;
  if (auto listed = list_entries(context, fd, budget, links, totals->entries); !listed) return listed;
  budget.unlimit();
  if (auto written = write_entries(context, fd, budget, links); !written) return written;
  if (links != nullptr) return create_links(context, *links);
  return {};
}

}  // namespace launcher::archive
