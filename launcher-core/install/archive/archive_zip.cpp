// Zip archives, read by us: the end records (pre-scan), the central directory under the read budget,
// then each entry's data, stored or deflated (zlib), with its CRC-32 checked. The central directory is
// the one truth: its names, modes and sizes are what is registered and written, and the whole listing
// is checked before any data is written.
#include <zlib.h>

#include <algorithm>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "install/archive/archive_internal.hpp"
#include "install/archive/archive_zip_scan.hpp"

namespace launcher::archive {

namespace {

constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;

// Runs the scan of the end records over plain positioned reads, outside the read budget, and turns
// each scan failure into this module's own error. An io failure leaves the switch and becomes a
// filesystem error.
Result<zip_scan::Totals> run_prescan(const ExtractionContext& context, int fd, std::uint64_t length) {
  auto read_at = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    while (!out.empty()) {
      // pread may return fewer bytes than asked, so the loop goes on until the span is full. End
      // of file counts as a failure too, so the scan never works on a half-filled buffer.
      const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n <= 0) return false;
      out = out.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  auto totals = zip_scan::prescan(length, read_at, context.entry_limit);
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

constexpr std::uint8_t unix_host = 3;
constexpr std::uint8_t macos_host = 19;

// A name without the UTF-8 flag: the Unicode Path field when it still describes the stored name, else
// the stored bytes as their maker wrote them (code page 437 as the zip format has it, except from Unix
// tools, which write their own bytes).
Result<std::string> entry_name(const zip_scan::DirectoryEntry& entry) {
  if (entry.utf8_name) return entry.name;
  // The field carries a CRC-32 of the stored name it was made for. A mismatch means the entry was
  // renamed without updating the field, so the field is passed over and the stored bytes are used
  // instead.
  if (const auto& unicode = entry.unicode_path;
      unicode && valid_utf8(unicode->name) &&
      unicode->name_crc == ::crc32_z(0, reinterpret_cast<const Bytef*>(entry.name.data()), entry.name.size())) {
    return unicode->name;
  }
  return name_without_encoding(entry.name, entry.host == unix_host || entry.host == macos_host);
}

// The path to register and write, without its trailing slash. The name before normalizing is kept
// apart from it, because the link map is looked up by that name.
struct ListedEntry {
  std::string path;
  bool is_directory = false;
  bool is_link = false;
};

// Sorts an entry into file, folder or link. With a link map the path is normalized; without one
// the name is used unchanged and a link is refused.
Result<ListedEntry> list_entry(const zip_scan::DirectoryEntry& entry, const std::string& name, const LinkMap* links) {
  ListedEntry listed{links != nullptr ? normalize_entry_name(name) : name};
  const std::uint32_t mode = entry.unix_mode().value_or(0);
  // Mode 0xA1FF masks to 0xA000 and is a link; a regular file's 0x81A4 masks to 0x8000 and is not.
  // An entry without a Unix mode counts as 0 and passes as a plain file or folder.
  if ((mode & 0xA000) == 0xA000) {
    // The size is checked here so that an oversized link is refused during listing, before its
    // target is read.
    if (links == nullptr || !links->contains(name) || entry.uncompressed_size > max_link_size) {
      return std::unexpected(invalid_archive());
    }
    listed.is_link = true;
  } else if (const auto type = mode & 0xF000; type != 0 && type != 0x4000 && type != 0x8000) {
    return std::unexpected(invalid_archive());
  }
  // The trailing slash alone decides that an entry is a folder; the mode is not asked.
  if (listed.path.ends_with('/')) {
    listed.path.pop_back();
    listed.is_directory = true;
  }
  return listed;
}

// One entry's data: the compressed bytes from the archive, inflated when deflated, and checked
// against the directory's CRC-32 at the end.
class ZipDataReader final : public EntryReader {
 public:
  // Keeps references to the source and the entry, so both must outlive the reader. Call open()
  // once before the first read().
  ZipDataReader(BudgetReader& source, const zip_scan::DirectoryEntry& entry)
      : source_(source), entry_(entry), remaining_(entry.compressed_size) {}
  ZipDataReader(const ZipDataReader&) = delete;
  ~ZipDataReader() {
    if (inflating_) inflateEnd(&stream_);
  }

  Result<void> open(std::uint64_t data_offset) {
    if (entry_.method != stored && entry_.method != deflated) return std::unexpected(unsupported_archive());
    if (!source_.seek(data_offset)) return std::unexpected(invalid_archive());
    if (entry_.method == deflated) {
      // Negative window bits select raw deflate: zip entries carry no zlib header or trailer, and
      // the checksum comes from the directory.
      if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return std::unexpected(invalid_archive());
      inflating_ = true;
      input_.resize(chunk_size);
    }
    return {};
  }

  // A count of 0 means the end, and the CRC is compared only then. The caller must therefore pass
  // a non-empty span and read until 0; bytes handed out earlier are not yet verified.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = entry_.method == stored ? read_stored(out) : read_deflated(out);
    if (!n) return n;
    if (*n == 0) {
      if (crc_ != entry_.crc) return std::unexpected(invalid_archive());
      return 0;
    }
    crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out.data(), *n));
    return n;
  }

 private:
  Result<std::size_t> read_from_archive(std::span<std::uint8_t> out) {
    // Capped by what is left of the entry, so a read cannot run into the next entry's bytes.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    if (wanted == 0) return 0;
    auto n = source_.read(out.first(wanted));
    if (!n || *n == 0) return std::unexpected(invalid_archive());
    remaining_ -= *n;
    return *n;
  }

  Result<std::size_t> read_stored(std::span<std::uint8_t> out) { return read_from_archive(out); }

  Result<std::size_t> read_deflated(std::span<std::uint8_t> out) {
    if (ended_) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    // inflate may take input without producing output. Returning then would give 0, which read()
    // takes as the end, so the loop runs until there is at least one byte or the stream ends.
    while (stream_.avail_out == out.size()) {
      if (stream_.avail_in == 0) {
        auto n = read_from_archive(input_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(invalid_archive());  // the stream needs more than its size
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(*n);
      }
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        // Bytes produced by this last call are still returned; the next call returns 0 and so
        // triggers the CRC check.
        ended_ = true;
        break;
      }
      if (status != Z_OK) return std::unexpected(invalid_archive());
    }
    return out.size() - stream_.avail_out;
  }

  BudgetReader& source_;
  const zip_scan::DirectoryEntry& entry_;
  std::uint64_t remaining_;
  // 0 is the CRC-32 of no bytes, so an empty entry passes only if the directory records 0.
  std::uint32_t crc_ = 0;
  z_stream stream_{};
  std::vector<std::uint8_t> input_;
  bool inflating_ = false;
  bool ended_ = false;
};

Result<std::vector<zip_scan::DirectoryEntry>> read_directory(BudgetReader& source, const zip_scan::Totals& totals,
                                                             std::uint64_t length) {
  // Subtracting avoids the overflow that offset plus size could have. With length 1000 and offset
  // 900, a size of 200 exceeds the 100 left and is refused. This also bounds the allocation below
  // by the file's length.
  if (totals.directory_offset > length || totals.directory_size > length - totals.directory_offset) {
    return std::unexpected(invalid_archive());
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(totals.directory_size));
  if (!source.seek(totals.directory_offset) || !sevenz::read_exact(source, bytes)) {
    return std::unexpected(invalid_archive());
  }
  auto entries = zip_scan::parse_directory(bytes, totals.entries);
  if (!entries) return std::unexpected(invalid_archive());
  return std::move(*entries);
}

Result<std::uint64_t> locate_data(BudgetReader& source, const zip_scan::DirectoryEntry& entry, std::uint64_t length) {
  std::uint8_t header[zip_scan::local_header_size];
  if (!source.seek(entry.local_offset) || !sevenz::read_exact(source, header))
    return std::unexpected(invalid_archive());
  auto offset = zip_scan::data_offset(header, entry.local_offset);
  // The offset is tested first, so the subtraction cannot wrap.
  if (!offset || *offset > length || entry.compressed_size > length - *offset)
    return std::unexpected(invalid_archive());
  return *offset;
}

// Where each entry's data starts. Every entry owns the bytes from its local header to the end of its
// data, and no two entries may share a byte: overlapping entries would let a small file expand to
// many copies of one large stream.
Result<std::vector<std::uint64_t>> locate_entries(BudgetReader& source,
                                                  const std::vector<zip_scan::DirectoryEntry>& entries,
                                                  std::uint64_t length) {
  std::vector<std::uint64_t> offsets;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& entry : entries) {
    auto offset = locate_data(source, entry, length);
    if (!offset) return std::unexpected(offset.error());
    offsets.push_back(*offset);
    // The end is exclusive and cannot overflow, as locate_data has checked it against the file
    // length.
    ranges.emplace_back(entry.local_offset, *offset + entry.compressed_size);
  }
  // Once sorted by start, comparing neighbours is enough. Ranges 0-150 and 150-300 only touch and
  // pass; 0-150 and 100-200 fail because 100 is below 150. The offsets stay in directory order, so
  // they still match the entries by index.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return std::unexpected(invalid_archive());
  }
  return offsets;
}

Result<void> write_zip_entry(ExtractionContext& context, BudgetReader& source, const zip_scan::DirectoryEntry& entry,
                             std::uint64_t data_offset, const ListedEntry& listed, const std::string& name,
                             const LinkMap* links) {
  // A link whose name ends in a slash is still handled as a link.
  if (listed.is_directory && !listed.is_link) {
    auto made = context.create_folder(listed.path);
    if (!made) return std::unexpected(made.error());
    return {};
  }
  ZipDataReader data(source, entry);
  if (auto opened = data.open(data_offset); !opened) return opened;
  if (listed.is_link) {
    // The target is only checked against the map here; links are created after the last entry, so
    // no entry's data is written through one of them.
    auto target = read_link_target(data);
    if (!target) return std::unexpected(target.error());
    return check_link_target(links, name, *target);
  }
  return write_entry(context, listed.path, entry.uncompressed_size, data);
}

}  // namespace

// A null map means links are not accepted. Otherwise the archive must hold exactly the links in
// the map.
Result<void> extract_zip(ExtractionContext& context, int fd, const LinkMap* links) {
  auto length = file_length(fd);
  if (!length) return std::unexpected(length.error());
  auto totals = run_prescan(context, fd, *length);
  if (!totals) return std::unexpected(totals.error());
  // Shared by the directory and the local header reads, and lifted only when entry data is due.
  ReadBudget budget;
  BudgetReader source(fd, budget);
  auto entries = read_directory(source, *totals, *length);
  if (!entries) return std::unexpected(entries.error());

  std::vector<std::string> names;
  std::vector<ListedEntry> listing;
  std::set<std::string> link_set;
  for (const auto& entry : *entries) {
    if (entry.encrypted()) return std::unexpected(unsupported_archive());
    auto name = entry_name(entry);
    if (!name) return std::unexpected(name.error());
    auto listed = list_entry(entry, *name, links);
    if (!listed) return std::unexpected(listed.error());
    if (listed->is_link) link_set.insert(*name);
    if (auto registered = context.register_entry(listed->path, listed->is_directory); !registered) return registered;
    names.push_back(std::move(*name));
    listing.push_back(std::move(*listed));
  }
  // list_entry has refused links outside the map, so this catches those that are expected but
  // absent. The comparison goes in sequence and relies on the map's keys having the set's order.
  if (links != nullptr && !std::ranges::equal(link_set, *links | std::views::keys)) {
    return std::unexpected(invalid_archive());
  }

  auto offsets = locate_entries(source, *entries, *length);
  if (!offsets) return std::unexpected(offsets.error());

  // Must follow locate_entries, whose header reads are to stay under the budget; entry data can be
  // far larger.
  budget.unlimit();
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (auto written = write_zip_entry(context, source, (*entries)[i], (*offsets)[i], listing[i], names[i], links);
        !written) {
      return written;
    }
  }
  if (links != nullptr) return create_links(context, *links);
  return {};
}

}  // namespace launcher::archive
