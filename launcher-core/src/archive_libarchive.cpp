/*
 * Feeds libarchive from a budgeted file source through callbacks and turns its failures into the
 * launcher's own errors. Once open has installed the callbacks, libarchive calls read and seek
 * whenever it needs archive bytes. Entry data comes out through LibarchiveEntryReader, which works
 * on the same handle, so the reader must outlive it.
 */
#include <cstdio>
#include <cstring>
#include <limits>

#include "archive_internal.hpp"

namespace launcher::archive {

namespace {
constexpr std::size_t read_block = 1 << 20;
}

LibarchiveReader::LibarchiveReader(int fd, ReadBudget budget)
    : source_(fd, std::move(budget)), buffer_(read_block), handle_(archive_read_new()) {}

LibarchiveReader::~LibarchiveReader() { archive_read_free(handle_); }

bool LibarchiveReader::open(int (*enable)(::archive*)) {
  if (handle_ == nullptr || enable(handle_) != ARCHIVE_OK) return false;
  // The callbacks get this object as a raw pointer, so it must stay at its address while the
  // handle is in use.
  archive_read_set_read_callback(handle_, &LibarchiveReader::read);
  archive_read_set_seek_callback(handle_, &LibarchiveReader::seek);
  archive_read_set_callback_data(handle_, this);
  return archive_read_open1(handle_) == ARCHIVE_OK;
}

la_ssize_t LibarchiveReader::read(::archive* handle, void* self, const void** out) {
  auto& reader = *static_cast<LibarchiveReader*>(self);
  auto n = reader.source_.read(reader.buffer_);
  if (!n) {
    archive_set_error(handle, EIO, "%s", n.error().message.c_str());
    return -1;
  }
  *out = reader.buffer_.data();
  // libarchive reads the block in place, so it lives in buffer_ until the next call; a count of 0
  // means end of file.
  return static_cast<la_ssize_t>(*n);
}

la_int64_t LibarchiveReader::seek(::archive*, void* self, la_int64_t offset, int whence) {
  auto& source = static_cast<LibarchiveReader*>(self)->source_;
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(source.position());
  if (whence == SEEK_END) {
    auto size = source.size();
    if (!size) return ARCHIVE_FATAL;
    base = static_cast<la_int64_t>(*size);
  }
  // Tested before adding, so the signed sum cannot overflow: from the end of 1000 bytes, -22 gives
  // 978 and -1001 is refused.
  if (offset < -base || offset > std::numeric_limits<la_int64_t>::max() - base ||
      !source.seek(static_cast<std::uint64_t>(base + offset)))
    return ARCHIVE_FATAL;
  return base + offset;
}

Result<std::size_t> LibarchiveEntryReader::read(std::span<std::uint8_t> out) {
  const la_ssize_t n = archive_read_data(handle_, out.data(), out.size());
  if (n < 0) return std::unexpected(failure_of(handle_, started_));
  started_ = true;
  return static_cast<std::size_t>(n);
}

// libarchive names a feature it lacks only in its message; data that fails once it flowed is damage.
LauncherError LibarchiveEntryReader::failure_of(::archive* handle, bool started) {
  const char* message = archive_error_string(handle);
  const bool unsupported =
      !started && message != nullptr &&
      (std::strstr(message, "Unsupported") != nullptr || std::strstr(message, "not supported") != nullptr ||
       std::strstr(message, "ncrypt") != nullptr);
  return unsupported ? unsupported_archive() : invalid_archive();
}

}  // namespace launcher::archive
