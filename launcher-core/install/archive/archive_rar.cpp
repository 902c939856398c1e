// RAR game artifacts. Our header reader lists the archive under the read budget and applies the
// limits and refusals; a decoder then pushes each member's data into an EntryWriter while we check
// its CRC-32 (the decoders do not check every kind of member). Each member a decoder opens must be the
// listed one, so what is written is what was checked. libarchive decodes RAR 5, its reads counted
// against a budget; libunarr decodes the RAR 2.0 to 4.x formats, solid ones included (libarchive lacks
// the 2.0 and 2.6 methods and solid RAR 4), from a read-only mapping whose reads no budget can see.
#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <unarr.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "install/archive/archive_internal.hpp"
#include "install/archive/archive_rar_headers.hpp"
#include "install/archive/archive_rar_quiet.hpp"

namespace launcher::archive {

namespace {

constexpr std::uint32_t reparse_point_attribute = 0x400;

LauncherError map_rar_error(rar::Failure failure) {
  switch (failure) {
    case rar::Failure::unsupported:
      return unsupported_archive();
    case rar::Failure::limit:
      return limit_exceeded();
    case rar::Failure::invalid:
      break;
  }
  return invalid_archive();
}

// Pushes one member's data into the writer; false when the decoder fails.
class RarDecoder {
 public:
  virtual ~RarDecoder() = default;
  // Opens the next member that carries data (folders are skipped), which must be `member`: a decoder
  // that reads the headers otherwise than we do, or that finds a member encrypted, writes nothing.
  virtual Result<void> open_next(const rar::Member& member) = 0;
  virtual bool push(EntryWriter& writer, std::uint32_t& crc) = 0;
  // What a decoder failure means: damage, unless the decoder ran out of its read budget.
  virtual LauncherError failure() const { return invalid_archive(); }
};

// Adds a chunk to the running CRC-32 and hands it to the writer.
bool deliver(EntryWriter& writer, std::span<const std::uint8_t> chunk, std::uint32_t& crc) {
  crc = static_cast<std::uint32_t>(::crc32_z(crc, chunk.data(), chunk.size()));
  return writer.write(chunk);
}

// libarchive reads the descriptor we opened, through callbacks (RAR 5), at most `budget` bytes.
class LibarchiveDecoder final : public RarDecoder {
 public:
  LibarchiveDecoder(int fd, ReadBudget budget)
      : budget_(budget), source_(fd, std::move(budget)), buffer_(read_block), handle_(archive_read_new()) {
    opened_ = handle_ != nullptr && archive_read_support_format_rar5(handle_) == ARCHIVE_OK &&
              archive_read_set_read_callback(handle_, &LibarchiveDecoder::read) == ARCHIVE_OK &&
              archive_read_set_seek_callback(handle_, &LibarchiveDecoder::seek) == ARCHIVE_OK &&
              archive_read_set_callback_data(handle_, this) == ARCHIVE_OK && archive_read_open1(handle_) == ARCHIVE_OK;
  }
  LibarchiveDecoder(const LibarchiveDecoder&) = delete;
  ~LibarchiveDecoder() override { archive_read_free(handle_); }

  Result<void> open_next(const rar::Member& member) override {
    archive_entry* entry = nullptr;
    do {
      const int status = opened_ ? archive_read_next_header(handle_, &entry) : ARCHIVE_FATAL;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(failure());
    } while (archive_entry_filetype(entry) == AE_IFDIR);
    if (archive_entry_is_encrypted(entry) != 0 || archive_read_has_encrypted_entries(handle_) > 0) {
      return std::unexpected(unsupported_archive());
    }
    const char* name = archive_entry_pathname_utf8(entry);
    const bool size_matches = archive_entry_size_is_set(entry) != 0
                                  ? member.unpacked_size == static_cast<std::uint64_t>(archive_entry_size(entry))
                                  : !member.unpacked_size;
    if (name == nullptr || name != member.name || !size_matches) {
      return std::unexpected(invalid_archive());
    }
    return {};
  }

  bool push(EntryWriter& writer, std::uint32_t& crc) override {
    std::vector<std::uint8_t> chunk(chunk_size);
    for (;;) {
      const la_ssize_t n = archive_read_data(handle_, chunk.data(), chunk.size());
      if (n < 0) return false;
      if (n == 0) return true;
      if (!deliver(writer, std::span(chunk).first(static_cast<std::size_t>(n)), crc)) return false;
    }
  }

  LauncherError failure() const override { return budget_.remaining() == 0 ? limit_exceeded() : invalid_archive(); }

 private:
  static constexpr std::size_t read_block = 1 << 20;

  static la_ssize_t read(::archive* handle, void* self, const void** out) {
    auto& decoder = *static_cast<LibarchiveDecoder*>(self);
    auto n = decoder.source_.read(decoder.buffer_);
    if (!n) {
      archive_set_error(handle, EIO, "%s", n.error().message.c_str());
      return -1;
    }
    *out = decoder.buffer_.data();
    return static_cast<la_ssize_t>(*n);
  }

  static la_int64_t seek(::archive*, void* self, la_int64_t offset, int whence) {
    auto& source = static_cast<LibarchiveDecoder*>(self)->source_;
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(source.position());
    if (whence == SEEK_END) {
      auto size = source.size();
      if (!size) return ARCHIVE_FATAL;
      base = static_cast<la_int64_t>(*size);
    }
    if (offset < -base || offset > std::numeric_limits<la_int64_t>::max() - base ||
        !source.seek(static_cast<std::uint64_t>(base + offset))) {
      return ARCHIVE_FATAL;
    }
    return base + offset;
  }

  ReadBudget budget_;
  BudgetReader source_;
  std::vector<std::uint8_t> buffer_;
  ::archive* handle_;
  bool opened_ = false;
};

// libunarr reads from memory only: the archive is mapped read-only. It decodes names its own way (a
// Unicode name it cannot decode becomes U+FFFD), so its member is recognised by where its header
// starts, the header our listing read, and by its size. It reports neither encryption nor volumes.
class UnarrDecoder final : public RarDecoder {
 public:
  UnarrDecoder(int fd, std::uint64_t length) : length_(static_cast<std::size_t>(length)) {
    mapped_ = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped_ == MAP_FAILED) return;
    stream_ = ar_open_memory(mapped_, length_);
    if (stream_ != nullptr) archive_ = ar_open_rar_archive(stream_);
  }
  ~UnarrDecoder() override {
    if (archive_ != nullptr) ar_close_archive(archive_);
    if (stream_ != nullptr) ar_close(stream_);
    if (mapped_ != MAP_FAILED) ::munmap(mapped_, length_);
  }

  Result<void> open_next(const rar::Member& member) override {
    if (archive_ == nullptr || !ar_parse_entry(archive_)) return std::unexpected(invalid_archive());
    if (static_cast<std::uint64_t>(ar_entry_get_offset(archive_)) != member.header_offset ||
        ar_entry_get_size(archive_) != member.unpacked_size) {
      return std::unexpected(invalid_archive());
    }
    return {};
  }

  bool push(EntryWriter& writer, std::uint32_t& crc) override {
    std::vector<std::uint8_t> buffer(chunk_size);
    for (std::size_t remaining = ar_entry_get_size(archive_); remaining > 0;) {
      const std::size_t n = std::min(remaining, buffer.size());
      if (!ar_entry_uncompress(archive_, buffer.data(), n)) return false;
      if (!deliver(writer, std::span(buffer).first(n), crc)) return false;
      remaining -= n;
    }
    return true;
  }

 private:
  std::size_t length_;
  void* mapped_ = MAP_FAILED;
  ar_stream* stream_ = nullptr;
  ar_archive* archive_ = nullptr;
};

Result<rar::Listing> list_archive(const ExtractionContext& context, int fd, std::uint64_t length) {
  ReadBudget budget;
  BudgetReader source(fd, budget);
  auto read_at = [&source](std::uint64_t offset, std::span<std::uint8_t> out) -> std::optional<std::size_t> {
    if (!source.seek(offset)) return std::nullopt;
    std::size_t filled = 0;
    while (filled < out.size()) {
      auto n = source.read(out.subspan(filled));
      if (!n) return std::nullopt;
      if (*n == 0) break;
      filled += *n;
    }
    return filled;
  };
  rar::Limits limits;
  limits.total_size = context.max_bytes();
  limits.members = context.entry_limit;
  auto listing = rar::read_headers(length, read_at, limits);
  if (!listing) return std::unexpected(map_rar_error(listing.error()));
  return std::move(*listing);
}

Result<void> check_member(const rar::Member& member) {
  const std::uint32_t type = member.attributes & 0xF000;
  if (member.is_link || (member.unix_host && type != 0 && type != 0x4000 && type != 0x8000) ||
      (!member.unix_host && (member.attributes & reparse_point_attribute) != 0)) {
    return std::unexpected(invalid_archive());
  }
  return {};
}

// The path a member is written to: its name, read from the host's bytes when the archiver stored no
// Unicode form.
Result<std::string> member_path(const rar::Member& member) {
  if (!member.oem_name) return member.name;
  return name_without_encoding(member.name, member.unix_host);
}

Result<void> write_member(ExtractionContext& context, RarDecoder& decoder, const rar::Member& member,
                          const std::string& path) {
  if (member.unpacked_size && *member.unpacked_size > context.remaining_bytes()) {
    return std::unexpected(limit_exceeded());
  }
  if (auto opened = decoder.open_next(member); !opened) return opened;
  auto file = context.create_file(path);
  if (!file) return std::unexpected(file.error());
  EntryWriter writer(context, std::move(*file), member.unpacked_size);
  std::uint32_t crc = 0;
  const bool decoded = decoder.push(writer, crc);
  if (writer.error()) return std::unexpected(*writer.error());
  if (!decoded) return std::unexpected(decoder.failure());
  if (member.crc32 && *member.crc32 != crc) return std::unexpected(invalid_archive());
  return writer.finish(path);
}

// libarchive may read the headers again, up to the listing's budget, and the members' packed data.
ReadBudget decoding_budget(const rar::Listing& listing) {
  std::uint64_t bytes = header_read_budget;
  for (const auto& member : listing.members) {
    bytes += std::min(member.packed_size, std::numeric_limits<std::uint64_t>::max() - bytes);
  }
  return ReadBudget(bytes);
}

std::unique_ptr<RarDecoder> decoder_for(const rar::Listing& listing, int fd, std::uint64_t length) {
  if (listing.format == 4) return std::make_unique<UnarrDecoder>(fd, length);
  return std::make_unique<LibarchiveDecoder>(fd, decoding_budget(listing));
}

}  // namespace

Result<void> extract_rar(ExtractionContext& context, int fd) {
  auto length = file_length(fd);
  if (!length) return std::unexpected(length.error());
  auto listing = list_archive(context, fd, *length);
  if (!listing) return std::unexpected(listing.error());
  // Encryption and volumes are refused before any entry is registered.
  const bool refused =
      std::ranges::any_of(listing->members, [](const rar::Member& m) { return m.encrypted || m.split; });
  if (listing->encrypted || listing->volume || refused) return std::unexpected(unsupported_archive());
  std::vector<std::string> paths;
  for (const auto& member : listing->members) {
    if (auto checked = check_member(member); !checked) return checked;
    auto path = member_path(member);
    if (!path) return std::unexpected(path.error());
    if (auto registered = context.register_entry(*path, member.is_directory); !registered) return registered;
    paths.push_back(std::move(*path));
  }
  const QuietStderr quiet;
  auto decoder = decoder_for(*listing, fd, *length);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& member = listing->members[i];
    if (member.is_directory) {
      auto made = context.create_folder(paths[i]);
      if (!made) return std::unexpected(made.error());
      continue;
    }
    if (auto written = write_member(context, *decoder, member, paths[i]); !written) return written;
  }
  return {};
}

}  // namespace launcher::archive
