// tar.xz emulator packages: one xz stream decoded by liblzma and a tar reader of our own, so that the
// end blocks and the padding after the stream are seen and checked rather than skipped.
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "install/archive/archive_internal.hpp"

namespace launcher::archive {

namespace {

constexpr std::size_t block = 512;
// A long name or an extended header is metadata: far below this, whatever the tool that wrote it.
constexpr std::uint64_t max_metadata_size = 1024 * 1024;
// The largest dictionary the xz presets use is 64 MiB; this leaves room without letting a stream
// claim gigabytes.
constexpr std::uint64_t xz_memory_limit = 256ull * 1024 * 1024;

// The decompressed stream; after its end, `rest()` reads the file bytes that follow the stream.
class XzReader final : public EntryReader {
 public:
  explicit XzReader(int fd) : fd_(fd), input_(chunk_size) {}
  XzReader(const XzReader&) = delete;
  ~XzReader() { lzma_end(&stream_); }

  bool start() { return lzma_stream_decoder(&stream_, xz_memory_limit, 0) == LZMA_OK; }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (ended_ || out.empty()) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    while (stream_.avail_out == out.size()) {
      if (stream_.avail_in == 0 && !input_ended_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
      }
      const lzma_ret status = lzma_code(&stream_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
      if (status == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (status != LZMA_OK) return std::unexpected(invalid_archive());
    }
    return out.size() - stream_.avail_out;
  }

  // The bytes after the stream: what the decoder did not take, then the rest of the file.
  Result<std::size_t> read_rest(std::span<std::uint8_t> out) {
    if (stream_.avail_in == 0) {
      auto filled = fill();
      if (!filled) return std::unexpected(filled.error());
    }
    const std::size_t n = std::min(out.size(), stream_.avail_in);
    std::memcpy(out.data(), stream_.next_in, n);
    stream_.next_in += n;
    stream_.avail_in -= n;
    return n;
  }

 private:
  Result<void> fill() {
    auto n = FileReader(fd_).read(input_);
    if (!n) return std::unexpected(n.error());
    input_ended_ = *n == 0;
    stream_.next_in = input_.data();
    stream_.avail_in = *n;
    return {};
  }

  int fd_;
  std::vector<std::uint8_t> input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool input_ended_ = false;
  bool ended_ = false;
};

class PaddingReader final : public EntryReader {
 public:
  explicit PaddingReader(XzReader& xz) : xz_(xz) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return xz_.read_rest(out); }

 private:
  XzReader& xz_;
};

// Exactly `size` bytes of the stream, then the end; a stream that ends sooner is damaged.
class BoundedReader final : public EntryReader {
 public:
  BoundedReader(EntryReader& inner, std::uint64_t size) : inner_(inner), remaining_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (remaining_ == 0) return 0;
    auto n = inner_.read(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_))));
    if (!n) return n;
    if (*n == 0) return std::unexpected(invalid_archive());
    remaining_ -= *n;
    return n;
  }
  std::uint64_t remaining() const { return remaining_; }

 private:
  EntryReader& inner_;
  std::uint64_t remaining_;
};

Result<void> read_exact(EntryReader& reader, std::span<std::uint8_t> out) {
  BoundedReader bounded(reader, out.size());
  while (bounded.remaining() > 0) {
    auto n = bounded.read(out.last(static_cast<std::size_t>(bounded.remaining())));
    if (!n) return std::unexpected(invalid_archive());
  }
  return {};
}

Result<void> skip(EntryReader& reader, std::uint64_t count) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk_size)));
  BoundedReader bounded(reader, count);
  while (bounded.remaining() > 0) {
    if (auto n = bounded.read(buffer); !n) return std::unexpected(invalid_archive());
  }
  return {};
}

std::uint64_t padded(std::uint64_t size) { return (size + block - 1) / block * block; }

// Octal with spaces or NULs around it, or GNU's base-256 form for large sizes.
std::optional<std::uint64_t> parse_number(std::span<const std::uint8_t> field) {
  std::uint64_t value = 0;
  if (!field.empty() && (field[0] & 0x80) != 0) {
    if ((field[0] & 0x40) != 0) return std::nullopt;  // negative
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (value >> 56 != 0) return std::nullopt;
      value = value << 8 | (i == 0 ? field[0] & 0x3F : field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, digits = true) {
    if (value >> 61 != 0) return std::nullopt;
    value = value << 3 | static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  }
  return digits ? std::optional(value) : std::nullopt;
}

std::string field_text(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), 0);
  return std::string(field.begin(), end);
}

bool checksum_matches(std::span<const std::uint8_t, block> header) {
  auto stored = parse_number(header.subspan(148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block; ++i) {
    const std::uint8_t byte = (i >= 148 && i < 156) ? ' ' : header[i];
    sum += byte;
    signed_sum += static_cast<std::int8_t>(byte);
  }
  return *stored == sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// What a pax extended header changes of the next entry: its path and its size.
struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// The records are "<length> <key>=<value>\n"; a length of at most 19 digits cannot overflow.
Result<PaxOverrides> pax_overrides(std::string_view records) {
  PaxOverrides overrides;
  while (!records.empty()) {
    const auto space = records.find(' ');
    std::uint64_t length = 0;
    if (space == 0 || space == std::string_view::npos || space > 19) return std::unexpected(invalid_archive());
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::unexpected(invalid_archive());
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return std::unexpected(invalid_archive());
    }
    const auto record = records.substr(space + 1, length - space - 2);
    if (record.starts_with("path=")) overrides.path = std::string(record.substr(5));
    if (record.starts_with("size=")) {
      const auto digits = record.substr(5);
      if (digits.empty() || digits.size() > 19 ||
          !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(invalid_archive());
      }
      overrides.size = std::stoull(std::string(digits));
    }
    records.remove_prefix(length);
  }
  return overrides;
}

struct TarEntry {
  char type = 0;
  std::string path;
  std::uint64_t size = 0;
};

// Reads headers until an entry (long names and extended headers applied) or the first zero block.
// Long names and extended headers are counted over the whole archive, so a stream of nothing but
// metadata ends at the entry limit or the header budget, whichever comes first, and a stop is seen.
class TarReader {
 public:
  TarReader(EntryReader& stream, const ExtractionContext& context) : stream_(stream), context_(context) {}

  Result<std::optional<TarEntry>> next() {
    PaxOverrides pending;  // a GNU long name or pax records for the entry that follows
    for (;;) {
      std::array<std::uint8_t, block> header{};
      if (auto read = read_exact(stream_, header); !read) return std::unexpected(read.error());
      if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
      if (!checksum_matches(header)) return std::unexpected(invalid_archive());
      auto size = parse_number(std::span(header).subspan(124, 12));
      if (!size) return std::unexpected(invalid_archive());
      const char type = static_cast<char>(header[156]);
      if (type == 'L' || type == 'x' || type == 'g' || type == 'K') {
        if (auto counted = count_metadata(*size); !counted) return std::unexpected(counted.error());
        auto data = read_metadata(*size);
        if (!data) return std::unexpected(data.error());
        if (type == 'L') {
          pending.path = field_text(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
        }
        if (type == 'x') {
          auto overrides = pax_overrides(*data);
          if (!overrides) return std::unexpected(overrides.error());
          if (overrides->path) pending.path = std::move(overrides->path);
          if (overrides->size) pending.size = overrides->size;
        }
        continue;
      }
      TarEntry entry{type, pending.path ? std::move(*pending.path) : header_path(header), pending.size.value_or(*size)};
      return entry;
    }
  }

  // After an entry's data: the padding to the next block.
  Result<void> skip_padding(std::uint64_t size) { return skip(stream_, padded(size) - size); }

 private:
  static std::string header_path(std::span<const std::uint8_t, block> header) {
    std::string name = field_text(header.subspan(0, 100));
    if (std::memcmp(header.data() + 257, "ustar\0", 6) == 0) {
      std::string prefix = field_text(header.subspan(345, 155));
      if (!prefix.empty()) return prefix + "/" + name;
    }
    return name;
  }

  Result<void> count_metadata(std::uint64_t size) {
    if (auto running = context_.control().ensure_running(); !running) return running;
    if (size > max_metadata_size) return std::unexpected(invalid_archive());
    metadata_bytes_ += block + padded(size);
    if (++metadata_headers_ > context_.entry_limit || metadata_bytes_ > header_read_budget) {
      return std::unexpected(limit_exceeded());
    }
    return {};
  }

  Result<std::string> read_metadata(std::uint64_t size) {
    std::string data(static_cast<std::size_t>(padded(size)), '\0');
    if (auto read = read_exact(stream_, std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size())); !read) {
      return std::unexpected(read.error());
    }
    data.resize(static_cast<std::size_t>(size));
    return data;
  }

  EntryReader& stream_;
  const ExtractionContext& context_;
  std::uint64_t metadata_headers_ = 0;
  std::uint64_t metadata_bytes_ = 0;
};

Result<void> extract_tar_entry(ExtractionContext& context, TarReader& tar, EntryReader& stream, TarEntry entry) {
  const bool is_directory = entry.type == '5';
  if (!is_directory && entry.type != '0' && entry.type != '\0') return std::unexpected(unsupported_archive());
  if (!valid_utf8(entry.path)) return std::unexpected(invalid_archive());
  if (entry.path.ends_with('/')) entry.path.pop_back();
  if (is_directory && entry.size != 0) return std::unexpected(invalid_archive());
  if (auto registered = context.register_entry(entry.path, is_directory); !registered) return registered;
  if (is_directory) {
    auto made = context.create_folder(entry.path);
    if (!made) return std::unexpected(made.error());
    return {};
  }
  BoundedReader data(stream, entry.size);
  if (auto written = write_entry(context, entry.path, entry.size, data); !written) return written;
  return tar.skip_padding(entry.size);
}

Result<void> extract_tar_stream(ExtractionContext& context, int fd) {
  XzReader xz(fd);
  if (!xz.start()) return std::unexpected(invalid_archive());
  TarReader tar(xz, context);
  for (;;) {
    auto entry = tar.next();
    if (!entry) return std::unexpected(entry.error());
    if (auto running = context.control().ensure_running(); !running) return running;
    if (!*entry) break;
    if (auto extracted = extract_tar_entry(context, tar, xz, std::move(**entry)); !extracted) return extracted;
  }
  auto end_blocks = check_trailing_zeros(context, xz);
  if (!end_blocks) return std::unexpected(end_blocks.error());
  if (*end_blocks < block || *end_blocks % block != 0) return std::unexpected(invalid_archive());
  PaddingReader padding(xz);
  auto stream_padding = check_trailing_zeros(context, padding);
  if (!stream_padding) return std::unexpected(stream_padding.error());
  if (*stream_padding % 4 != 0) return std::unexpected(invalid_archive());
  return {};
}

}  // namespace

Result<void> extract_tar_xz(ExtractionContext& context, const std::filesystem::path& archive_path) {
  if (auto running = context.control().ensure_running(); !running) return running;
  auto file = managed_path::open_regular_file(archive_path, false);
  if (!file) return std::unexpected(file.error());
  FileFlusher flusher(context);
  return flusher.finish(extract_tar_stream(context, file->fd()));
}

}  // namespace launcher::archive
