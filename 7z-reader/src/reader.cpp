/*
 * Opens an archive by following a chain of headers from the front of the source. The fixed
 * signature header gives the place, size and CRC of the next header, which is either the plain
 * header or an encoded one that must first be decoded. The plain header's bytes then go to
 * read_header, which fills the Archive7z. When the start header was left zeroed, the next header
 * is searched for backwards from the end of the file instead. The source's position is shared by
 * these steps, so each one seeks or reads in a fixed order.
 */
#include "sevenz/reader.hpp"

#include <zlib.h>
#include <algorithm>
#include <array>

#include "header_cursor.hpp"
#include "sevenz/decoder.hpp"
#include "try.hpp"

namespace sevenz {
namespace {

using detail::fail;
using detail::fail_io;

constexpr std::array<std::uint8_t, 6> signature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// The 12 lead bytes plus the 20-byte start header; next-header offsets count from here, not from
// the start of the file.
constexpr std::uint64_t signature_header_size = 32;
constexpr std::uint64_t start_header_position = 12;
constexpr std::uint8_t kHeader = 0x01;
constexpr std::uint8_t kEncodedHeader = 0x17;

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

// Little-endian value of up to eight bytes. It walks from the last byte down, so {0x01, 0x02}
// gives 0x0201, and an empty span gives 0.
std::uint64_t le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

Result<void> read_into(ArchiveSource& source, std::span<std::uint8_t> out) {
  auto read = read_exact(source, out);
  if (!read) return fail_io(read.error());
  return {};
}

Result<void> seek(ArchiveSource& source, std::uint64_t position) {
  auto moved = source.seek(position);
  if (!moved) return fail_io(moved.error());
  return {};
}

Result<std::uint64_t> file_length(ArchiveSource& source) {
  auto length = source.size();
  if (!length) return fail_io(length.error());
  return *length;
}

// Reads the whole decoded header, which must be exactly as long as declared.
Result<std::vector<std::uint8_t>> read_decoded_header(EncodedHeader& decoded, const std::string& password) {
  std::vector<std::uint8_t> buffer(decoded.size);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = decoded.reader->read(std::span(buffer).subspan(filled));
    // A read of 0 bytes before the buffer is full means the stream is shorter than declared, and
    // is handled like a read error. If a password was given, a wrong one may be the cause, so the
    // error kind says so and keeps the I/O error as detail.
    if (!n || *n == 0) {
      IoError io = n ? unexpected_eof() : n.error();
      if (password.empty()) return fail_io(std::move(io));
      Archive7zError error = Archive7zError::of(Archive7zErrorKind::MaybeBadPassword);
      error.io = std::move(io);
      return std::unexpected(error);
    }
    filled += *n;
  }
  return buffer;
}

}  // namespace

Result<Archive7zReader> open_7z_archive(std::unique_ptr<ArchiveSource> source, std::string password) {
  // The headers are read through a reference while this function still owns the source; it moves
  // into the reader only once they have parsed.
  auto archive = read_signature_header(*source, password);
  if (!archive) return std::unexpected(std::move(archive.error()));
  Archive7zReader reader;
  reader.archive = std::move(*archive);
  reader.source = std::move(source);
  reader.password = std::move(password);
  return reader;
}

Result<Archive7z> read_signature_header(ArchiveSource& source, const std::string& password) {
  TRY_ASSIGN(length, file_length(source));
  TRY(seek(source, 0));
  std::array<std::uint8_t, 12> lead{};
  // The signature is read on its own so that a short file of another type, say 8 bytes long, is
  // reported as BadSignature and not as an unexpected end.
  TRY(read_into(source, std::span(lead).first(6)));
  if (!std::equal(signature.begin(), signature.end(), lead.begin())) {
    Archive7zError error = Archive7zError::of(Archive7zErrorKind::BadSignature);
    error.signature.assign(lead.begin(), lead.begin() + 6);
    return std::unexpected(error);
  }
  TRY(read_into(source, std::span(lead).subspan(6)));
  // Only the major version decides; the minor one is kept for the error.
  if (lead[6] != 0) {
    Archive7zError error = Archive7zError::of(Archive7zErrorKind::UnsupportedVersion);
    error.major = lead[6];
    error.minor = lead[7];
    return std::unexpected(error);
  }
  const auto stored_crc = static_cast<std::uint32_t>(le(std::span(lead).subspan(8)));
  if (stored_crc == 0) {
    // A writer that died before finishing leaves the start header zeroed: look for the header at the end.
    std::array<std::uint8_t, 20> start{};
    TRY(read_into(source, start));
    // The probe consumed the 20 bytes. If they are not all zero, a stored CRC of 0 is taken at
    // face value and read_start_header must read the same bytes again.
    TRY(seek(source, start_header_position));
    if (std::all_of(start.begin(), start.end(), [](std::uint8_t b) { return b == 0; })) {
      return guess_end_header(source, length, password);
    }
  }
  TRY_ASSIGN(start, read_start_header(source, stored_crc));
  return read_next_header(source, start, password, true);
}

Result<StartHeader> read_start_header(ArchiveSource& source, std::uint32_t stored_crc) {
  std::array<std::uint8_t, 20> bytes{};
  TRY(read_into(source, bytes));
  if (crc32_of(bytes) != stored_crc) {
    return std::unexpected(Archive7zError::of(Archive7zErrorKind::ChecksumVerificationFailed));
  }
  // Offset in bytes 0 to 7, size in 8 to 15, CRC in 16 to 19.
  return StartHeader{le(std::span(bytes).first(8)), le(std::span(bytes).subspan(8, 8)),
                     static_cast<std::uint32_t>(le(std::span(bytes).subspan(16)))};
}

// Tries positions from the second-last byte back to `floor`, taking a byte that equals one of the
// two header ids as the start of a header that runs to the end of the file. No CRC is known here,
// so a candidate counts only if it parses to at least one entry.
Result<Archive7z> guess_end_header(ArchiveSource& source, std::uint64_t file_length, const std::string& password) {
  const std::uint64_t start = start_header_position;
  // Testing the sum first keeps the subtraction from wrapping on files shorter than the scan span.
  const std::uint64_t floor = start + end_header_scan_span <= file_length ? file_length - end_header_scan_span : start;
  // Guarantees that file_length - 2 is at or above floor, so the loop, which stops only on
  // equality, meets it.
  if (file_length >= 1 && file_length - 1 > floor) {
    for (std::uint64_t p = file_length - 2;; --p) {
      TRY(seek(source, p));
      std::array<std::uint8_t, 1> probe{};
      TRY(read_into(source, probe));
      if ((probe[0] == kEncodedHeader || probe[0] == kHeader) && p >= start + 20) {
        // With a 100-byte file and p = 90 this gives offset 58 and size 10: 32 + 58 + 10 = 100.
        // The p >= 32 test above keeps the offset from wrapping.
        const StartHeader candidate{p - (start + 20), file_length - p, 0};
        TRY_ASSIGN(archive, read_next_header(source, candidate, password, false));
        if (!archive.entries.empty()) return archive;
      }
      if (p == floor) break;
    }
  }
  return fail("Start header corrupt and unable to guess end header");
}

Result<Archive7z> read_next_header(ArchiveSource& source, const StartHeader& start, const std::string& password,
                                   bool check_crc) {
  TRY_ASSIGN(length, file_length(source));
  // Must come before the buffer is allocated, since the size is taken from the file.
  if (start.next_header_size > max_header_size || start.next_header_size > length) {
    return fail("Cannot handle next_header_size " + std::to_string(start.next_header_size));
  }
  // The offset is compared alone first so that adding 32 to it cannot wrap. A header that starts
  // in range but runs past the end fails later, in read_into.
  if (start.next_header_offset > length || signature_header_size + start.next_header_offset > length) {
    return fail("next header offset out of range");
  }
  TRY(seek(source, signature_header_size + start.next_header_offset));
  std::vector<std::uint8_t> buffer(start.next_header_size);
  TRY(read_into(source, buffer));
  if (check_crc && crc32_of(buffer) != start.next_header_crc) {
    return std::unexpected(Archive7zError::of(Archive7zErrorKind::NextHeaderCrcMismatch));
  }
  // A declared size of 0 gets this far, and buffer[0] below needs a byte.
  if (buffer.empty()) return fail_io(unexpected_eof());
  Archive7z archive;
  if (buffer[0] == kEncodedHeader) {
    TRY_ASSIGN(decoded,
               read_encoded_header(std::span(buffer).subspan(1), source, archive, password, start.next_header_size));
    TRY_ASSIGN(header, read_decoded_header(decoded, password));
    buffer = std::move(header);
    // The archive passed to read_encoded_header is replaced, so read_header starts from an empty
    // one.
    archive = Archive7z{};
    if (buffer.empty()) return fail_io(unexpected_eof());
  }
  // Also refuses a decoded header that is itself encoded: only one level is unpacked.
  if (buffer[0] != kHeader) return fail("Broken or unsupported archive: no Header");
  TRY(read_header(std::span(buffer).subspan(1), archive, buffer.size() - 1));
  return archive;
}

}  // namespace sevenz
