/*
 * Checks how the 7z reader handles header records, first through whole archives and then on its
 * bit set and block types directly. Malformed headers are written out as raw bytes and wrapped by
 * archive_with_next_header(), while layouts that need real blocks go through archive(). Each
 * archive is opened, and either its error text or the resulting entries and stream map are
 * compared. The exact error texts are part of what is tested, so rewording a message in the reader
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace fixture;

// Zero bytes at the end make the header longer without adding records, which sets how much input a
// count is measured against.
Bytes padded(Bytes header, std::size_t size) {
  header.resize(size, 0);
  return header;
}

// Encodes the count with put_number(), so 20001 becomes C0 21 4E after the lead bytes.
Bytes with_number(Bytes lead, std::uint64_t value, const Bytes& tail = {}) {
  put_number(lead, value);
  lead.insert(lead.end(), tail.begin(), tail.end());
  return lead;
}

// Each row pairs a broken header with the one error it must give. The count rows pin two limits:
// the header length less one byte, so 150 files in 100 bytes is measured against 99, and a fixed
// cap, 20000 for files and 8 for coders, when the header is long enough. A count equal to its
// limit is accepted and fails later for lack of input.
TEST(SevenzHeader, RefusesHostileRecordsWithTheirTexts) {
  struct Case {
    const char* what;
    Bytes header;
    std::string expected;
  } cases[] = {
      {"entries beyond a small header", padded(with_number({0x01, 0x05}, 150), 100),
       other("num files (150) exceeds the available input (99 bytes)")},
      {"entries beyond the cap", padded(with_number({0x01, 0x05}, 20001), 1000000),
       other("num files (20001) exceeds the available input (20000 bytes)")},
      {"coders beyond the cap", padded({0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x09}, 1000),
       other("num coders (9) exceeds the available input (8 bytes)")},
      {"pack streams beyond the header",
       {0x01, 0x04, 0x06, 0x00, 0x0A, 0x09, 0, 0, 0, 0},
       other("num pack streams (10) exceeds the available input (9 bytes)")},
      {"a count at its bound reads on and runs out",
       {0x01, 0x04, 0x06, 0x00, 0x09, 0x09, 0, 0, 0, 0},
       "Io(IoError { kind: UnexpectedEof, message: \"unexpected end of input\" }, \"\")"},
      {"names of even size",
       {0x01, 0x05, 0x01, 0x11, 0x02, 0x00, 0x00, 0x00, 0x00},
       other("file names length invalid")},
      {"names for three of four entries",
       {0x01, 0x05, 0x04, 0x11, 0x0D, 0x00, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0x00, 0x00},
       other("Error parsing file names")},
      {"a lone surrogate",
       {0x01, 0x05, 0x01, 0x11, 0x05, 0x00, 0x00, 0xD8, 0, 0, 0x00, 0x00},
       other("invalid utf-16: lone surrogate found")},
      {"names kept outside", {0x01, 0x05, 0x01, 0x11, 0x05, 0x01}, other("Not implemented:external != 0")},
      {"kEmptyFile first",
       {0x01, 0x05, 0x01, 0x0F, 0x01, 0x80, 0x00, 0x00},
       other("Header format error: kEmptyStream must appear before kEmptyFile")},
      {"kAnti first",
       {0x01, 0x05, 0x01, 0x10, 0x01, 0x80, 0x00, 0x00},
       other("Header format error: kEmptyStream must appear before kEmptyFile")},
      {"times kept outside", {0x01, 0x05, 0x01, 0x12, 0x0A, 0x01, 0x05}, other("kCTime Unimplemented:external=5")},
      {"attributes kept outside",
       {0x01, 0x05, 0x01, 0x15, 0x06, 0x01, 0x02},
       other("kWinAttributes Unimplemented:external=2")},
      {"start positions", {0x01, 0x05, 0x01, 0x18, 0x00}, other("kStartPos is unsupported, please report")},
      {"data without sub-streams",
       {0x01, 0x05, 0x01, 0x00, 0x00},
       other("Archive contains file with streams but no subStreamsInfo")},
      {"sub-streams without blocks",
       {0x01, 0x04, 0x08, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00},
       other("Archive declares more streamed files than sub-streams")},
      {"additional streams", {0x01, 0x03}, other("Additional streams unsupported")},
      {"no kFolder", {0x01, 0x04, 0x07, 0x0C}, other("Expected kFolder, got 12")},
      {"external blocks", {0x01, 0x04, 0x07, 0x0B, 0x01, 0x01}, "ExternalUnsupported"},
      {"alternative methods",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x81, 0x00},
       other("Alternative methods are unsupported, please report. The reference implementation doesn't support "
             "them either.")},
      {"no output stream",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x00},
       other("Total output streams can't be 0")},
      {"stream counts beyond the header",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x40, 0x01},
       other("coder stream counts exceed available input")},
      {"a bind pair out of range",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00},
       other("bind pair references an out-of-range stream")},
      {"no unpack sizes",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0A},
       other("Expected kCodersUnpackSize, got 10")},
      {"pack info unterminated", {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x05, 0x07}, "BadTerminatedPackInfo(7)"},
      {"unpack info unterminated",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x05, 0x07},
       "BadTerminatedUnpackInfo"},
      {"streams info unterminated", {0x01, 0x04, 0x05}, "BadTerminatedStreamsInfo(5)"},
      {"sub-streams unterminated", {0x01, 0x04, 0x08, 0x07}, "BadTerminatedSubStreamsInfo"},
      {"header unterminated", {0x01, 0x09}, "BadTerminatedHeader(9)"},
      {"no kHeader", {0x02, 0x00}, other("Broken or unsupported archive: no Header")},
  };
  // The signature header carries the right size and CRC for each row, so the refusal comes from
  // the records themselves and not from a checksum mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(open(archive_with_next_header({}, c.header))), c.expected) << c.what;
  }
}

// One COPY block of three 10-byte sub-streams over 30 packed bytes.
Layout three_sub_streams(std::vector<Item> items) {
  // The third size is left out by header() and follows from 30 - 10 - 10. No CRCs are set, and the
  // caller chooses the items, which may disagree with the three sub-streams.
  Layout layout;
  layout.packed.push_back(sample_data(30, 3));
  Block block;
  block.coders.push_back({copy_id, {}});
  block.unpack_sizes = {30};
  block.sub_sizes = {10, 10, 10};
  layout.blocks.push_back(block);
  layout.items = std::move(items);
  return layout;
}

TEST(SevenzHeader, StreamMapKeepsBlocksWithinTheEntries) {
  // There are four entries but only two have data, so three sub-streams are too many. Comparing
  // with the total number of entries would miss this.
  auto opened = open(archive(three_sub_streams({{"d1", false, true}, {"d2", false, true}, {"f1"}, {"f2"}})));
  EXPECT_EQ(error_text(opened), other("block declares more sub-streams than the archive has files"));

  // The opposite mismatch: four entries claim data and only three sub-streams exist.
  auto sized = open(archive(three_sub_streams({{"f1"}, {"f2"}, {"f3"}, {"extra"}})));
  EXPECT_EQ(error_text(sized), other("Archive declares more streamed files than sub-streams"));
}

TEST(SevenzHeader, StreamMapPlacesEntriesWithoutDataAroundTheirBlock) {
  // Entries without data are placed around and inside the block: "e0" comes before its first file,
  // "d" between two of its files and "e5" after its last.
  Layout layout = three_sub_streams({{"e0", false}, {"f1"}, {"d", false, true}, {"f2"}, {"f3"}, {"e5", false}});
  auto opened = open(archive(layout));
  ASSERT_TRUE(opened) << error_text(opened);
  const auto& map = opened->archive.stream_map;
  // "d" belongs to block 0 because the block still has files to come, while "e0" and "e5" belong
  // to none. The block's first entry is therefore 1, not 0.
  const std::vector<std::optional<std::uint64_t>> expected = {std::nullopt, 0, 0, 0, 0, std::nullopt};
  EXPECT_EQ(map.entry_block, expected);
  EXPECT_EQ(map.block_first_entry, std::vector<std::uint64_t>{1});
  // The whole packed size is reported on the block's first entry, and "f2", later in the same
  // block, reports 0.
  EXPECT_EQ(opened->archive.entries[1].compressed_size, 30u);
  EXPECT_EQ(opened->archive.entries[3].compressed_size, 0u);
  EXPECT_FALSE(opened->archive.entries[0].is_directory);
  EXPECT_TRUE(opened->archive.entries[2].is_directory);
}

TEST(SevenzHeader, WithoutEmptyFileEveryEmptyStreamEntryIsADirectoryAndAntiItemsAreMarked) {
  // Written by hand because header() adds the empty-file record whenever some item lacks a stream.
  // 0xC0 marks both entries as having no stream, and 0x40 marks the second of them as an
  // anti-item.
  const Bytes header{0x01, 0x05, 0x02, 0x0E, 0x01, 0xC0, 0x10, 0x01, 0x40, 0x00, 0x00};
  auto opened = open(archive_with_next_header({}, header));
  ASSERT_TRUE(opened) << error_text(opened);
  const auto& entries = opened->archive.entries;
  EXPECT_TRUE(entries[0].is_directory && entries[1].is_directory);
  EXPECT_FALSE(entries[0].is_anti_item);
  EXPECT_TRUE(entries[1].is_anti_item);
}

TEST(SevenzBitSet, GrowsOnInsertAndReadsClearBeyondItsLength) {
  sevenz::BitSet set;
  EXPECT_FALSE(set.contains(1000));
  // The length is the highest inserted index plus one, so 130 gives 131 and the later, smaller 3
  // leaves it alone. Index 64 lies within the length but was never set.
  set.insert(130);
  set.insert(3);
  EXPECT_EQ(set.length(), 131u);
  EXPECT_TRUE(set.contains(130) && set.contains(3));
  EXPECT_FALSE(set.contains(64));
  set.remove(130);
  // Removing an index beyond the length must do nothing, which leaves 3 as the one member.
  set.remove(5000);
  EXPECT_EQ(set.count(), 1u);
}

TEST(SevenzBlock, WalksCodersAndEndsOnACycle) {
  sevenz::Block7z block;
  block.coders.resize(2);
  // The packed stream enters coder 1, whose output feeds input 0 of coder 0, so decoding runs 1
  // then 0. Output 0 is bound to nothing, which makes its 100 bytes the size of the block.
  block.packed_streams = {1};
  block.bind_pairs = {{0, 1}};
  block.unpack_sizes = {100, 60};
  EXPECT_EQ(block.ordered_coders(), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(block.unpack_size(), 100u);
  // Now each coder feeds the other. The walk must still stop after both coders, and with no
  // unbound output left the block size is 0.
  block.bind_pairs = {{0, 1}, {1, 0}};
  EXPECT_EQ(block.ordered_coders().size(), 2u);
  EXPECT_EQ(block.unpack_size(), 0u);
  // With no packed stream there is no coder to start from, so the order is empty.
  block.packed_streams = {};
  EXPECT_TRUE(block.ordered_coders().empty());
}

}  // namespace
