/*
 * Checks how the reader takes in the outer parts of a 7z archive: signature and version, the two
 * header checksums, the size limits and encoded headers. The tests build archives in memory with
 * the fixture helpers, often change a few bytes, and pass them to `open`. Refusals are mostly
 * compared as whole error texts, so a change of wording fails here too. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace fixture;
using sevenz::Archive7zErrorKind;

Bytes one_file_archive() { return archive(solid({{"a.txt", sample_data(1000, 1)}})); }

TEST(SevenzContainer, RefusesWhatIsNotA7zArchive) {
  // These 14 bytes are fewer than the 32 of a full start, yet the signature error is expected, so
  // the signature must be judged before the rest is read.
  const Bytes zip{'P', 'K', 3, 4, 20, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  // The same end header opens under version 0.4 in the next test, which leaves the major version
  // as the only reason to refuse it.
  Bytes newer = archive_with_next_header({}, {0x01, 0x00}, 1, 0);
  struct Case {
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27},
       "Io(IoError { kind: UnexpectedEof, message: \"unexpected end of input\" }, \"\")"},
      {Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 1},
       "Io(IoError { kind: UnexpectedEof, message: \"unexpected end of input\" }, \"\")"},
      {zip, "BadSignature([80, 75, 3, 4, 20, 0])"},
      {newer, "UnsupportedVersion { major: 1, minor: 0 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(open(c.bytes)), c.expected);
}

TEST(SevenzContainer, ReadsAnyMinorVersionAndAnEmptyHeader) {
  auto opened = open(archive_with_next_header({}, {0x01, 0x00}, 0, 4));
  ASSERT_TRUE(opened) << error_text(opened);
  EXPECT_TRUE(opened->archive.blocks.empty());
  EXPECT_TRUE(opened->archive.entries.empty());
  // A next header of zero length lacks even its first identifier byte, so it is an end-of-input
  // error and not an empty archive.
  EXPECT_EQ(error_text(open(archive_with_next_header({}, {}, 0, 4))),
            "Io(IoError { kind: UnexpectedEof, message: \"unexpected end of input\" }, \"\")");
}

TEST(SevenzContainer, ChecksStartAndNextHeaderCrcs) {
  Bytes start_damaged = one_file_archive();
  // Byte 20 belongs to the next header's size, within bytes 12 to 31 that the CRC in bytes 8 to 11
  // covers. The checksum has to fail before the false size is used.
  start_damaged[20] ^= 1;
  EXPECT_EQ(error_text(open(start_damaged)), "ChecksumVerificationFailed");
  Bytes next_damaged = one_file_archive();
  // The end header comes last in the file, so this damages it while the start header and its CRC
  // stay valid.
  next_damaged[next_damaged.size() - 3] ^= 1;
  EXPECT_EQ(error_text(open(next_damaged)), "NextHeaderCrcMismatch");
  // A stored CRC of 0 in front of a start header that is not all zero is checked like any other.
  Bytes zero_crc = one_file_archive();
  std::fill(zero_crc.begin() + 8, zero_crc.begin() + 12, 0);
  EXPECT_EQ(error_text(open(zero_crc)), "ChecksumVerificationFailed");
}

TEST(SevenzContainer, GuessesTheEndHeaderWhenTheStartHeaderWasNeverWritten) {
  // Two folders "d" and "e"; no byte after the leading kHeader could start another candidate.
  const Bytes folders{0x01, 0x05, 0x02, 0x0E, 0x02, 0xC0, 0x11, 0x09, 0x00, 0x64,
                      0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes bytes = archive_with_next_header(Bytes(40, 0x55), folders);
  // Clears bytes 8 to 31, the start header and its CRC. The signature and version before them must
  // survive, or the reader would refuse the input before guessing.
  std::fill(bytes.begin() + 8, bytes.begin() + 32, 0);
  auto opened = open(bytes);
  ASSERT_TRUE(opened) << error_text(opened);
  ASSERT_EQ(opened->archive.entries.size(), 2u);
  EXPECT_EQ(opened->archive.entries[1].name, "e");
  EXPECT_TRUE(opened->archive.entries[1].is_directory);

  // A header that parses but lists no entry is passed over; nothing else is found.
  Bytes empty = archive_with_next_header(Bytes(40, 0x55), {0x01, 0x00});
  std::fill(empty.begin() + 8, empty.begin() + 32, 0);
  EXPECT_EQ(error_text(open(empty)), other("Start header corrupt and unable to guess end header"));

  // A kHeader byte that begins no valid header ends the scan with that candidate's error.
  Bytes broken = archive_with_next_header(Bytes(40, 0x55), {0x01, 0x07, 0x00});
  std::fill(broken.begin() + 8, broken.begin() + 32, 0);
  EXPECT_EQ(error_text(open(broken)), "BadTerminatedHeader(7)");
}

TEST(SevenzContainer, BoundsTheNextHeader) {
  // kHeader, one archive property carrying the padding (its size a four-byte number), its end, kEnd.
  Bytes exact{0x01, 0x02, 0x01, 0xF0};
  const std::uint64_t total = 16 * 1024 * 1024;
  // Seven bytes precede the padding and two follow it, so 16777216 - 9 = 16777207 (0xFFFFF7) makes
  // the header exactly 16 MiB. As a 7z number that is 0xE0, whose three leading one bits announce
  // three more bytes, then F7 FF FF.
  const std::uint64_t padding = total - 9;
  exact.push_back(static_cast<std::uint8_t>(padding));
  exact.push_back(static_cast<std::uint8_t>(padding >> 8));
  exact.push_back(static_cast<std::uint8_t>(padding >> 16));
  exact[3] = static_cast<std::uint8_t>(0xE0 | (padding >> 24));
  exact.resize(total - 2, 0);
  exact.insert(exact.end(), {0x00, 0x00});
  ASSERT_EQ(exact.size(), total);
  // The extra 64 bytes of budget cover the 32-byte start, so the header size limit is what gets
  // tested here, not the budget.
  auto opened = open(archive_with_next_header({}, exact), total + 64);
  EXPECT_TRUE(opened) << error_text(opened);

  exact.insert(exact.begin() + 10, 0);  // one byte more
  EXPECT_EQ(error_text(open(archive_with_next_header({}, exact), total + 64)),
            other("Cannot handle next_header_size 16777217"));

  // 32 + 100 lies beyond the 60 bytes of input, so the offset itself is refused.
  Bytes beyond = signature_header(100, 2, 0);
  beyond.resize(60, 0);
  EXPECT_EQ(error_text(open(beyond)), other("next header offset out of range"));
  // This header would begin at 32 + 20 = 52, inside the input, but run to 72. The offset passes
  // and the read fails.
  Bytes past_end = signature_header(20, 20, 0);
  past_end.resize(60, 0);
  EXPECT_EQ(error_text(open(past_end)),
            "Io(IoError { kind: UnexpectedEof, message: \"unexpected end of input\" }, \"\")");
}

TEST(SevenzContainer, HeaderReadsAreChargedToTheBudget) {
  const Bytes bytes = one_file_archive();
  // The 32-byte start leaves 8 of the 40 bytes, too few for the end header.
  auto opened = open(bytes, 40);
  ASSERT_FALSE(opened);
  ASSERT_EQ(opened.error().kind, Archive7zErrorKind::Io);
  EXPECT_EQ(opened.error().io.cause_code, "ARCHIVE_LIMIT_EXCEEDED");
}

TEST(SevenzContainer, DecodesAnEncodedHeader) {
  const Bytes data = sample_data(5000, 2);
  auto entries = extract(archive(solid({{"dir", {}, true}, {"x.bin", data}}), true));
  ASSERT_TRUE(entries) << error_text(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].entry.name, "x.bin");  // block entries first, then those without data
  EXPECT_EQ((*entries)[0].data, data);
  EXPECT_EQ((*entries)[1].entry.name, "dir");
}

// An encoded header whose single block is described by `block`, with no packed data behind it.
Bytes encoded_header_archive(const Bytes& block, std::uint64_t unpack_size) {
  // The declared packed size, 0x10, matches the sixteen zero bytes placed before the header.
  Bytes next{0x17, 0x06, 0x00, 0x01, 0x09, 0x10, 0x00, 0x07, 0x0B, 0x01, 0x00};
  next.reserve(next.size() + block.size() + 16);
  next.insert(next.end(), block.begin(), block.end());
  next.push_back(0x0C);
  put_number(next, unpack_size);
  next.insert(next.end(), {0x00, 0x00});
  return archive_with_next_header(Bytes(16, 0), next);
}

TEST(SevenzContainer, RefusesEncodedHeadersBeyondItsBounds) {
  EXPECT_EQ(error_text(open(encoded_header_archive({0x01, 0x21, 0x21, 0x01, 0x10}, 16777217))),
            other("Decoded header exceeds launcher memory limit"));
  EXPECT_EQ(error_text(open(encoded_header_archive({0x01, 0x23, 0x03, 0x04, 0x01, 0x05, 0, 0, 0, 0, 0}, 100))),
            "UnsupportedCompressionMethod(\"[3, 4, 1]\")");
  // Property 0x1E (30) means an LZMA2 dictionary of 2 << (30 / 2 + 11) bytes, 128 MiB or 131072
  // KiB. That alone equals the limit, and the 104 KiB counted on top exceeds it.
  EXPECT_EQ(error_text(open(encoded_header_archive({0x01, 0x21, 0x21, 0x01, 0x1E}, 100))),
            "MaxMemLimited { max_kb: 131072, actaul_kb: 131176 }");
  // The packed bytes are not LZMA2 data.
  auto broken = open(encoded_header_archive({0x01, 0x21, 0x21, 0x01, 0x10}, 100));
  EXPECT_EQ(broken.error().kind, Archive7zErrorKind::Io);
}

}  // namespace
