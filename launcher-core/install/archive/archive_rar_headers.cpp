/*
 * Walks the chain of header blocks in a RAR archive and turns it into a list of members without
 * unpacking any data. The signature picks a block reader, and one loop keeps calling it; the
 * reader returns the offset of the next block or a marker to stop. Each header is loaded whole and
 * parsed through a Cursor, whose error flag is tested after a group of reads. Members go through
 * add, which holds their count and unpacked total within the caller's limits. The first failure
 * ends the walk and discards what was listed.
 */
#include "install/archive/archive_rar_headers.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace launcher::archive::rar {

namespace {

// The two signatures agree in their first six bytes; the seventh, 0x00 or 0x01, tells the formats
// apart.
constexpr std::uint8_t signature4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::uint8_t signature5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

// Reads fields from one header held in memory; running past its end marks it broken.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Little-endian. take has already moved at_ past the field, so the loop starts at the field's
  // last byte: bytes 34 12 give 0x12, then 0x1234. A width above 8 would shift the high bytes out
  // of the result.
  std::uint64_t fixed(std::size_t width) {
    if (!take(width)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes_[at_ - width + i];
    return value;
  }
  // RAR 5 variable-length number: 7 bits per byte, at most 10 bytes.
  std::uint64_t vint() {
    // The lowest seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300. A returned zero can be
    // a real value or a failure, which only broken() tells apart.
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (!take(1)) return 0;
      const std::uint8_t byte = bytes_[at_ - 1];
      // Nine bytes have filled 63 bits by now, so the tenth has room for one more. A value above
      // 1, which includes a set continuation bit, would not fit in 64 bits.
      if (shift == 63 && byte > 1) broken_ = true;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    broken_ = true;
    return 0;
  }
  // The span points into the buffer the cursor was built on, so it must not outlive that buffer.
  // It is empty after a failure as well as for n == 0.
  std::span<const std::uint8_t> bytes(std::uint64_t n) {
    if (!take(n)) return {};
    return bytes_.subspan(at_ - static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  std::size_t position() const { return at_; }
  std::size_t remaining() const { return bytes_.size() - at_; }
  bool broken() const { return broken_; }

 private:
  // Once broken, each later read fails too, so callers can read a run of fields and check once.
  // The length is compared with what is left rather than added to at_, so a huge n cannot wrap;
  // at_ never passes the end of the buffer.
  bool take(std::uint64_t n) {
    if (broken_ || n > bytes_.size() - at_) {
      broken_ = true;
      return false;
    }
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool broken_ = false;
};

// Good for one read() only: the listing is moved out at the end and the running total is not
// reset.
class HeaderReader {
 public:
  HeaderReader(std::uint64_t file_length, const ReadAt& read_at, const Limits& limits)
      : length_(file_length), read_at_(read_at), limits_(limits) {}

  std::expected<Listing, Failure> read() {
    std::uint8_t start[8] = {};
    const auto n = read_at_(0, start);
    if (!n) return std::unexpected(Failure::invalid);
    // The count is checked first because a short file fills only part of the buffer. A file of
    // just the seven signature bytes is accepted and yields an empty format 4 listing.
    if (*n >= 8 && std::memcmp(start, signature5, 8) == 0) return read_all(8, &HeaderReader::read_block5, 5);
    if (*n >= 7 && std::memcmp(start, signature4, 7) == 0) return read_all(7, &HeaderReader::read_block4, 4);
    return std::unexpected(Failure::invalid);
  }

 private:
  using BlockReader = std::expected<std::uint64_t, Failure> (HeaderReader::*)(std::uint64_t offset);
  // after() returns at most length_, so a real offset could equal this marker only in a file of
  // that very length.
  static constexpr std::uint64_t end_of_archive = UINT64_MAX;

  std::expected<Listing, Failure> read_all(std::uint64_t offset, BlockReader read_block, int format) {
    listing_.format = format;
    // Both block readers return an offset beyond the block they were given, so the loop moves
    // forward and ends. An archive without an end block is accepted when its last block stops
    // exactly at the end of the file.
    while (offset < length_) {
      auto next = (this->*read_block)(offset);
      if (!next) return std::unexpected(next.error());
      if (*next == end_of_archive) break;
      offset = *next;
    }
    return std::move(listing_);
  }

  std::expected<std::vector<std::uint8_t>, Failure> load(std::uint64_t offset, std::uint64_t size) {
    // Checked before the vector is allocated, so a size claimed by the archive cannot ask for more
    // memory than the limit.
    if (size > limits_.header_size) return std::unexpected(Failure::limit);
    if (offset > length_ || size > length_ - offset) return std::unexpected(Failure::invalid);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const auto n = read_at_(offset, bytes);
    // A short read counts as damage, because the range was already found to lie within the file.
    if (!n || *n != bytes.size()) return std::unexpected(Failure::invalid);
    return bytes;
  }

  // Where the block after one that ends at `end` and carries `data` bytes starts.
  std::expected<std::uint64_t, Failure> after(std::uint64_t end, std::uint64_t data) const {
    if (end > length_ || data > length_ - end) return std::unexpected(Failure::invalid);
    return end + data;
  }

  std::expected<void, Failure> add(Member member) {
    // Stops at one member past the limit, so a listing of millions of tiny headers is never held.
    if (listing_.members.size() >= limits_.members) return std::unexpected(Failure::limit);
    if (member.unpacked_size) {
      // total_ never exceeds total_size, so the subtraction cannot wrap. With a total of 100 and
      // 70 already counted, a member of 40 fails because 40 > 30. total_size defaults to 0, so the
      // caller has to set it before a member with data is accepted. Members of unknown size skip
      // this test and are not counted.
      if (*member.unpacked_size > limits_.member_size || *member.unpacked_size > limits_.total_size - total_) {
        return std::unexpected(Failure::limit);
      }
      total_ += *member.unpacked_size;
    }
    listing_.members.push_back(std::move(member));
    return {};
  }

  // RAR 1.5-4.x: a 7-byte base (CRC16, type, flags, size), then a 32-bit data size for long blocks.
  std::expected<std::uint64_t, Failure> read_block4(std::uint64_t offset) {
    auto base = load(offset, 7);
    if (!base) return std::unexpected(base.error());
    Cursor head(*base);
    const auto stored_crc = head.fixed(2);
    const auto type = head.fixed(1);
    const auto flags = head.fixed(2);
    const auto size = head.fixed(2);
    // The size includes the seven base bytes, so a smaller value is malformed and could keep the
    // walk from advancing.
    if (size < 7) return std::unexpected(Failure::invalid);
    // Loaded again from the block's start, so that the checksum can run over one contiguous
    // buffer.
    auto header = load(offset, size);
    if (!header) return std::unexpected(header.error());
    Cursor cursor(*header);
    cursor.bytes(7);
    std::uint64_t data = (flags & 0x8000) != 0 ? cursor.fixed(4) : 0;
    if (cursor.broken()) return std::unexpected(Failure::invalid);
    switch (type) {
      case 0x73:  // archive
        listing_.volume = (flags & 0x0001) != 0;
        listing_.encrypted = (flags & 0x0080) != 0;
        // Later headers cannot be read, so the walk ends here as a success with no further
        // members; the caller has to look at the encrypted flag.
        if (listing_.encrypted) return end_of_archive;
        break;
      case 0x74: {  // file
        // Old archivers leave a member's comment out of its header checksum; those headers go unchecked.
        if ((flags & 0x08) == 0 && (crc_of(std::span(*header).subspan(2)) & 0xFFFF) != stored_crc) {
          return std::unexpected(Failure::invalid);
        }
        // data goes in by reference: file4 may add the high half of the packed size, and the
        // after() call below needs the full value to find the next block.
        auto member = file4(cursor, flags, data, offset + size);
        if (!member) return std::unexpected(member.error());
        member->header_offset = offset;
        if (auto added = add(std::move(*member)); !added) return std::unexpected(added.error());
        break;
      }
      case 0x7B:  // end of archive
        return end_of_archive;
      default:
        break;
    }
    return after(offset + size, data);
  }

  std::expected<Member, Failure> file4(Cursor& cursor, std::uint64_t flags, std::uint64_t& packed,
                                       std::uint64_t data_offset) {
    Member member;
    std::uint64_t unpacked = cursor.fixed(4);
    const auto host = cursor.fixed(1);
    const auto crc = static_cast<std::uint32_t>(cursor.fixed(4));
    cursor.fixed(4);  // time
    member.version = static_cast<std::uint8_t>(cursor.fixed(1));
    const auto method = cursor.fixed(1);
    const auto name_size = cursor.fixed(2);
    member.attributes = static_cast<std::uint32_t>(cursor.fixed(4));
    // The high halves sit between the fixed fields and the name, so they must be read before it. A
    // low half of 0 with a high half of 1 makes 4 GiB.
    if ((flags & 0x100) != 0) {
      packed |= cursor.fixed(4) << 32;
      unpacked |= cursor.fixed(4) << 32;
    }
    const auto name = cursor.bytes(name_size);
    if (cursor.broken()) return std::unexpected(Failure::invalid);
    // These three bits hold a dictionary size from 0 to 6, or 7 for a directory. A value of 6
    // means 64 KiB << 6 = 4 MiB, which is why the size test below leaves directories out.
    member.is_directory = (flags & 0xE0) == 0xE0;
    member.encrypted = (flags & 0x04) != 0;
    member.split = (flags & 0x03) != 0;
    member.unix_host = host == 3;
    member.packed_size = packed;
    member.unpacked_size = unpacked;
    member.crc32 = crc;
    member.stored = method == 0x30;
    member.data_offset = data_offset;
    if (!member.is_directory && (64ull * 1024 << ((flags >> 5) & 7)) > limits_.dictionary_size) {
      return std::unexpected(Failure::limit);
    }
    // The version matters only when there is something to decompress; stored members and
    // directories pass with any value.
    if (!member.stored && !member.is_directory && (member.version < 20 || member.version > 36)) {
      return std::unexpected(Failure::unsupported);
    }
    member.name = (flags & 0x200) != 0 ? unicode_name(name) : std::string(name.begin(), name.end());
    member.oem_name = (flags & 0x200) == 0;
    std::replace(member.name.begin(), member.name.end(), '\\', '/');
    return member;
  }

  // A RAR 4 Unicode name: the OEM bytes, a zero, then the UTF-16 name packed against them. Without the
  // zero the whole field is UTF-8.
  static std::string unicode_name(std::span<const std::uint8_t> field) {
    const auto zero = std::find(field.begin(), field.end(), 0);
    if (zero == field.end()) return std::string(field.begin(), field.end());
    const auto oem_part = std::span(field.begin(), zero);
    auto packed = std::span(zero + 1, field.end());
    std::u16string units;
    std::size_t p = 0;
    // The first packed byte is the high byte shared by the units of case 1 and by corrected runs.
    const std::uint8_t high = packed.empty() ? 0 : packed[p++];
    std::uint8_t flags = 0;
    int flag_bits = 0;
    while (p < packed.size() && units.size() < oem_part.size() + 1024) {
      if (flag_bits == 0) {
        flags = packed[p++];
        flag_bits = 8;
        // Leaves the loop when a flag byte has nothing after it, so each case below can read at
        // least one byte.
        if (p >= packed.size()) break;
      }
      flag_bits -= 2;
      // Each flag byte describes four steps, highest bits first: 0x1B is 00 01 10 11 and runs
      // cases 0, 1, 2 and 3 in turn.
      switch ((flags >> flag_bits) & 3) {
        case 0:
          units.push_back(packed[p++]);
          break;
        case 1:
          units.push_back(static_cast<char16_t>(packed[p++] | high << 8));
          break;
        case 2:
          // A pair cut short ends the name with the units decoded so far instead of failing.
          if (p + 1 >= packed.size()) return utf8_of(units);
          units.push_back(static_cast<char16_t>(packed[p] | packed[p + 1] << 8));
          p += 2;
          break;
        default: {
          // A run copies OEM bytes from the position the output has reached, so units.size() is
          // also the read index. A length byte of 3 copies five bytes as they are. 0x83 also
          // covers five but shifts each one: OEM 0x41 with correction 0xCF and high byte 0x04
          // gives 0x0410. Both stop at the end of the OEM name.
          std::size_t length = packed[p++];
          if ((length & 0x80) != 0) {
            if (p >= packed.size()) return utf8_of(units);
            const std::uint8_t correction = packed[p++];
            for (length = (length & 0x7F) + 2; length > 0 && units.size() < oem_part.size(); --length) {
              units.push_back(static_cast<char16_t>(((oem_part[units.size()] + correction) & 0xFF) | high << 8));
            }
          } else {
            for (length += 2; length > 0 && units.size() < oem_part.size(); --length) {
              units.push_back(oem_part[units.size()]);
            }
          }
        }
      }
    }
    return utf8_of(units);
  }

  static std::string utf8_of(const std::u16string& units) {
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::uint32_t code = units[i];
      if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
        // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400
        // + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
      }
      if (code < 0x80) {
        text.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        text.push_back(static_cast<char>(0xC0 | code >> 6));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else if (code < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | code >> 12));
        text.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        text.push_back(static_cast<char>(0xF0 | code >> 18));
        text.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    }
    return text;
  }

  // RAR 5: CRC32, then the header size as a variable number and the header itself.
  std::expected<std::uint64_t, Failure> read_block5(std::uint64_t offset) {
    // read_all calls this only while offset < length_, so the subtraction cannot wrap. The smaller
    // of the two lets a short last block near the end of the file still load.
    auto prefix = load(offset, std::min<std::uint64_t>(4 + 10, length_ - offset));  // CRC and the longest size
    if (!prefix) return std::unexpected(prefix.error());
    Cursor head(*prefix);
    const auto stored_crc = static_cast<std::uint32_t>(head.fixed(4));
    const auto size = head.vint();
    if (head.broken()) return std::unexpected(Failure::invalid);
    // How many bytes the size number itself took; the checksum covers them along with the header.
    const std::uint64_t size_field = head.position() - 4;
    // Tested before the addition below, which a size near the 64-bit maximum would wrap.
    if (size > limits_.header_size) return std::unexpected(Failure::limit);
    auto header = load(offset + 4, size_field + size);
    if (!header) return std::unexpected(header.error());
    if (crc_of(*header) != stored_crc) return std::unexpected(Failure::invalid);
    Cursor cursor(std::span<const std::uint8_t>(*header).subspan(size_field));
    const auto type = cursor.vint();
    const auto flags = cursor.vint();
    const auto extra_size = (flags & 0x1) != 0 ? cursor.vint() : 0;
    const auto data = (flags & 0x2) != 0 ? cursor.vint() : 0;
    if (cursor.broken() || extra_size > cursor.remaining()) return std::unexpected(Failure::invalid);
    // load has shown that this range lies within the file, so the sum cannot overflow.
    const std::uint64_t end = offset + 4 + size_field + size;
    switch (type) {
      case 1: {  // archive
        const auto archive_flags = cursor.vint();
        listing_.volume = (archive_flags & 0x1) != 0;
        break;
      }
      case 2: {  // file
        auto member = file5(cursor, flags, extra_size, data, end);
        if (!member) return std::unexpected(member.error());
        member->header_offset = offset;
        if (auto added = add(std::move(*member)); !added) return std::unexpected(added.error());
        break;
      }
      case 4:  // archive encryption: every later header is encrypted
        listing_.encrypted = true;
        return end_of_archive;
      case 5:
        return end_of_archive;
      default:
        break;
    }
    // Catches an archive header that ends before its flags; file5 has made its own checks by now.
    if (cursor.broken()) return std::unexpected(Failure::invalid);
    return after(end, data);
  }

  std::expected<Member, Failure> file5(Cursor& cursor, std::uint64_t header_flags, std::uint64_t extra_size,
                                       std::uint64_t data, std::uint64_t data_offset) {
    Member member;
    const auto file_flags = cursor.vint();
    const auto unpacked = cursor.vint();
    member.attributes = static_cast<std::uint32_t>(cursor.vint());
    // The value is not kept, but its four bytes must be consumed for the fields after it to line
    // up.
    if ((file_flags & 0x2) != 0) cursor.fixed(4);
    if ((file_flags & 0x4) != 0) member.crc32 = static_cast<std::uint32_t>(cursor.fixed(4));
    const auto compression = cursor.vint();
    member.unix_host = cursor.vint() == 1;
    const auto name = cursor.bytes(cursor.vint());
    // extra_size is tested again because the fields just read may have eaten into the extra area;
    // last() below requires it to fit.
    if (cursor.broken() || extra_size > cursor.remaining()) return std::unexpected(Failure::invalid);
    member.name.assign(name.begin(), name.end());
    member.is_directory = (file_flags & 0x1) != 0;
    // With this bit set the size is unknown, so the field stays empty and add() leaves the member
    // out of the total.
    if ((file_flags & 0x8) == 0) member.unpacked_size = unpacked;
    member.split = (header_flags & 0x18) != 0;
    member.packed_size = data;
    member.stored = ((compression >> 7) & 7) == 0;
    member.version = 50;
    member.data_offset = data_offset;
    if ((compression & 0x3F) != 0) return std::unexpected(Failure::unsupported);
    const auto dictionary_exponent = (compression >> 10) & 0x1F;
    // Bounds the shift in the next test. With the default limit of 128 MiB, exponent 10 gives
    // exactly 128 MiB and passes, while 11 is refused.
    if (!member.is_directory && dictionary_exponent > 20) return std::unexpected(Failure::limit);
    if (!member.is_directory && (128ull * 1024 << dictionary_exponent) > limits_.dictionary_size) {
      return std::unexpected(Failure::limit);
    }
    // The extra area closes the header: encryption (1) and redirection (5) records matter here.
    Cursor extra(cursor.bytes(cursor.remaining()).last(static_cast<std::size_t>(extra_size)));
    while (extra.remaining() > 0) {
      const auto record_size = extra.vint();
      const auto record_start = extra.position();
      const auto record_type = extra.vint();
      // A record's size counts from its type field, which has been read already, so those bytes
      // are added back to what remains. A size of 3 with a one-byte type leaves two bytes of body.
      if (extra.broken() || record_size == 0 || record_size > extra.remaining() + (extra.position() - record_start)) {
        return std::unexpected(Failure::invalid);
      }
      const auto record_end = record_start + static_cast<std::size_t>(record_size);
      if (record_type == 1) member.encrypted = true;
      if (record_type == 5) {
        // Links (Unix or Windows symbolic, junction, hard) are refused by the caller; a "file copy"
        // repeats another member's data, which no decoder here supports.
        if (extra.vint() == 5) return std::unexpected(Failure::unsupported);
        member.is_link = true;
      }
      if (extra.broken() || extra.position() > record_end) return std::unexpected(Failure::invalid);
      // Skips whatever part of the body was not parsed, so the next record starts at record_end.
      // The check above keeps the subtraction from wrapping.
      extra.bytes(record_end - extra.position());
    }
    return member;
  }

  std::uint64_t length_;
  // Held by reference, like the limits, so the caller's objects must outlive the reader.
  const ReadAt& read_at_;
  const Limits& limits_;
  Listing listing_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::expected<Listing, Failure> read_headers(std::uint64_t file_length, const ReadAt& read_at, const Limits& limits) {
  // The reader is a temporary that lives until this call returns, so its references to the
  // arguments stay valid throughout.
  return HeaderReader(file_length, read_at, limits).read();
}

}  // namespace launcher::archive::rar
