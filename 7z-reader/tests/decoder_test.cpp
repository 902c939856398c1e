/*
 * Builds small archives in memory and checks how their blocks are decoded: memory limits,
 * supported methods, declared sizes, checksums, entry order and coder graphs. Most tests describe
 * a Layout, turn it into bytes with archive() and run extract(), comparing either the data or the
 * error text. Tests that need control over single reads open the archive and call for_each_entries
 * with their own callback. The memory estimate is tested directly on a Block7z, without an
 * archive.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace fixture;
using sevenz::Archive7zErrorKind;

sevenz::Coder7z coder(Bytes id, Bytes properties = {}) { return {std::move(id), 1, 1, std::move(properties)}; }

// A full property block: one packed byte, then the dictionary size in four. 0x5D is 93, which
// LzmaReader::start splits into lc = 93 % 9 = 3, lp = (93 / 9) % 5 = 0 and pb = 93 / 45 = 2.
Bytes lzma_properties(std::uint32_t dictionary) {
  Bytes p{0x5D};
  put_u32(p, dictionary);
  return p;
}

// Limits are in KiB. An LZMA2 property of 29 means 3 << 25 bytes, or 98304 KiB, and 30 means 2 <<
// 26, or 131072 KiB. The expected figures add 104 KiB for an LZMA2 decoder, so 30 needs 131176,
// and 1024 KiB for the x86 filter, so filter plus 29 needs 98304 + 104 + 1024 = 99432. LZMA adds
// 64 KiB: 134152192 bytes are 131008 KiB, which lands exactly on 131072, and one more byte goes
// over.
TEST(SevenzMemoryEstimate, FollowsTheMethodTable) {
  const Bytes x86{0x03, 0x03, 0x01, 0x03};
  struct Case {
    const char* what;
    std::vector<sevenz::Coder7z> coders;
    std::uint64_t limit;
    // Compared as a whole string, so a change in the wording or spelling of an error breaks its
    // row.
    std::string expected;
  } cases[] = {
      {"copy needs nothing", {coder(copy_id)}, 1, "success"},
      {"96 MiB LZMA2 under 128 MiB", {coder(lzma2_id, {29})}, 131072, "success"},
      {"128 MiB LZMA2 under 128 MiB",
       {coder(lzma2_id, {30})},
       131072,
       "MaxMemLimited { max_kb: 131072, actaul_kb: 131176 }"},
      {"192 MiB LZMA2 under 256 MiB", {coder(lzma2_id, {31})}, 262144, "success"},
      {"256 MiB LZMA2 under 256 MiB",
       {coder(lzma2_id, {32})},
       262144,
       "MaxMemLimited { max_kb: 262144, actaul_kb: 262248 }"},
      {"largest LZMA2 dictionary",
       {coder(lzma2_id, {40})},
       262144,
       "MaxMemLimited { max_kb: 262144, actaul_kb: 4194407 }"},
      {"LZMA at the limit", {coder(lzma_id, lzma_properties(134152192))}, 131072, "success"},
      {"LZMA one byte over",
       {coder(lzma_id, lzma_properties(134152193))},
       131072,
       "MaxMemLimited { max_kb: 131072, actaul_kb: 131073 }"},
      {"filter then LZMA2 fits", {coder(x86), coder(lzma2_id, {29})}, 99432, "success"},
      {"sum reported where first exceeded",
       {coder(x86), coder(lzma2_id, {29}), coder(copy_id)},
       99431,
       "MaxMemLimited { max_kb: 99431, actaul_kb: 99432 }"},
      {"order does not change the sum",
       {coder(lzma2_id, {29}), coder(x86)},
       99431,
       "MaxMemLimited { max_kb: 99431, actaul_kb: 99432 }"},
      {"BCJ2 counts 4 MiB", {coder(bcj2_id)}, 4095, "MaxMemLimited { max_kb: 4095, actaul_kb: 4096 }"},
      {"PPMD refused", {coder(ppmd_id)}, 262144, "UnsupportedCompressionMethod(\"[3, 4, 1]\")"},
      {"AES refused", {coder({0x06, 0xF1, 0x07, 0x01})}, 262144, "UnsupportedCompressionMethod(\"[6, 241, 7, 1]\")"},
      {"unknown id refused", {coder({0x42})}, 262144, "UnsupportedCompressionMethod(\"[66]\")"},
      {"short LZMA properties", {coder(lzma_id, {0x5D, 0, 0, 1})}, 262144, other("LZMA properties too short")},
      {"no LZMA2 property", {coder(lzma2_id)}, 262144, other("LZMA2 properties too short")},
      {"LZMA2 property bits", {coder(lzma2_id, {64})}, 262144, other("Unsupported LZMA2 property bits")},
      {"LZMA2 beyond 4 GiB", {coder(lzma2_id, {41})}, 262144, other("Dictionary larger than 4GiB maximum size")},
      {"nine coders", std::vector<sevenz::Coder7z>(9, coder(copy_id)), 262144,
       other("Too many coders for launcher budget")},
  };
  for (const Case& c : cases) {
    sevenz::Block7z block;
    block.coders = c.coders;
    EXPECT_EQ(error_text(sevenz::estimate_block_memory(block, c.limit)), c.expected) << c.what;
  }
}

// One file in one block made of `coders` over `packed`; `data` is what it decodes to.
Bytes single_block(const Bytes& data, const Bytes& packed, std::vector<Coder> coders) {
  Layout layout;
  layout.packed.push_back(packed);
  Block block;
  // Chains the coders: input i is fed by output i + 1, so the last coder reads the packed stream
  // and coder 0 yields the file. Two coders give the one pair {0, 1}; a single coder gives none.
  for (std::size_t i = 0; i + 1 < coders.size(); ++i) block.bind_pairs.emplace_back(i, i + 1);
  block.coders = std::move(coders);
  // One size fits the whole chain only because the filters used here keep the length of their
  // data.
  block.unpack_sizes.assign(block.coders.size(), data.size());
  block.sub_sizes = {data.size()};
  block.sub_crcs = {crc32(data)};
  layout.blocks.push_back(block);
  layout.items = {{"data.bin"}};
  return archive(layout);
}

TEST(SevenzDecoder, LimitsActOnTheWholeWalk) {
  const Bytes data = sample_data(3000, 4);
  Bytes properties;
  const Bytes packed = lzma2(data, 1 << 20, &properties);
  const Bytes bytes = single_block(data, packed, {{lzma2_id, properties}});
  // A limit of 0 is reported as 1 KiB. The 1 MiB dictionary needs 1024 + 104 = 1128 KiB, while the
  // copy block below passes under the same limit because it needs nothing.
  EXPECT_EQ(error_text(extract(bytes, 0)), "MaxMemLimited { max_kb: 1, actaul_kb: 1128 }");
  EXPECT_TRUE(extract(single_block(data, data, {{copy_id}}), 0));
  // The same packed data with a property that declares a 128 MiB dictionary: the refusal follows
  // from the declaration, not from what the data uses. With a limit of 1 << 30 KiB it must decode,
  // as a dictionary larger than needed does no harm.
  auto big = extract(single_block(data, packed, {{lzma2_id, {30}}}), 131072);
  EXPECT_EQ(error_text(big), "MaxMemLimited { max_kb: 131072, actaul_kb: 131176 }");
  auto opened_large = extract(single_block(data, packed, {{lzma2_id, {30}}}), 1 << 30);
  EXPECT_TRUE(opened_large) << error_text(opened_large);
}

TEST(SevenzDecoder, BlockThatDecodesPastItsLastEntryIsRefused) {
  const Bytes stream = sample_data(300000, 7);
  // The declared content is a true prefix of the long stream, so the first 1,024 bytes decode
  // correctly and only the check for the stream's end can tell the cases apart.
  const Bytes declared(stream.begin(), stream.begin() + 1024);
  Bytes lzma2_props;
  Bytes lzma_props;
  const Bytes lzma2_stream = lzma2(stream, 1 << 20, &lzma2_props);
  const Bytes lzma_stream = lzma(stream, &lzma_props);
  Bytes exact_lzma2_props;
  const Bytes exact = lzma2(declared, 1 << 20, &exact_lzma2_props);
  struct Case {
    const char* what;
    Bytes packed;
    Coder coder;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"LZMA2 of 300,000 bytes", lzma2_stream, {lzma2_id, lzma2_props}, false},
      {"LZMA of 300,000 bytes", lzma_stream, {lzma_id, lzma_props}, false},
      {"copy of 300,000 bytes", stream, {copy_id}, false},
      {"LZMA2 with a byte after its end",
       [&] {
         // The stream itself is complete and right; the extra byte is packed data left over after
         // its end marker, which LzmaReader::check_end reports.
         Bytes packed = exact;
         packed.push_back(0);
         return packed;
       }(),
       {lzma2_id, exact_lzma2_props},
       false},
      {"LZMA2 of the declared 1,024 bytes", exact, {lzma2_id, exact_lzma2_props}, true},
  };
  for (const Case& c : cases) {
    // One entry declared as 1,024 bytes, without a CRC.
    Layout layout;
    layout.packed.push_back(c.packed);
    Block block;
    block.coders = {c.coder};
    block.unpack_sizes = {declared.size()};
    block.sub_sizes = {declared.size()};
    block.sub_crcs = {std::nullopt};
    layout.blocks.push_back(block);
    layout.items = {{"data.bin"}};
    auto extracted = extract(archive(layout));
    EXPECT_EQ(extracted.has_value(), c.accepted) << c.what << ": " << error_text(extracted);
    if (extracted) {
      // For the accepted case, shows that the end check does not alter or drop data.
      EXPECT_EQ(extracted->at(0).data, declared) << c.what;
    }
  }
}

TEST(SevenzDecoder, RefusesUnsupportedMethodsBeforeReadingData) {
  const Bytes data = sample_data(100, 5);
  for (const Bytes& id : {ppmd_id, Bytes{0x04, 0x02, 0x02}, Bytes{0x04, 0x01, 0x08}, Bytes{0x04, 0xF7, 0x11, 0x01},
                          Bytes{0x06, 0xF1, 0x07, 0x01}}) {
    const Bytes bytes = single_block(data, data, {{id}});
    auto reader = open(bytes);
    ASSERT_TRUE(reader) << error_text(reader);
    // Set after open, which has to read the headers. The cast relies on the fixture handing out a
    // SpanSource.
    static_cast<sevenz::SpanSource&>(*reader->source).set_budget(0);  // any data read would fail on it
    auto walked = sevenz::for_each_entries(
        *reader, 131072, [](const sevenz::Entry7z&, sevenz::ByteReader&) { return sevenz::Result<void>(); });
    ASSERT_FALSE(walked);
    // A walk that touched the data first would fail on the spent budget instead of with this kind.
    EXPECT_EQ(walked.error().kind, Archive7zErrorKind::UnsupportedCompressionMethod);
  }
}

TEST(SevenzDecoder, DecodesLzmaLzma2AndDelta) {
  const Bytes data = sample_data(200000, 6);
  Bytes properties;
  const Bytes packed2 = lzma2(data, 1 << 20, &properties);
  Bytes lzma_props;
  const Bytes packed1 = lzma(data, &lzma_props);
  lzma_options_delta delta{};
  delta.type = LZMA_DELTA_TYPE_BYTE;
  // The property byte in the Delta row below stores the distance minus one, hence 3 for this 4.
  delta.dist = 4;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  // The encoder applies Delta first and LZMA2 second. The block lists its coders in the same
  // order, since coder 0 is the last step of decoding.
  const Bytes delta_packed = encode_raw(data, {{LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &options}});
  struct Case {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"LZMA2", single_block(data, packed2, {{lzma2_id, properties}})},
      {"LZMA", single_block(data, packed1, {{lzma_id, lzma_props}})},
      {"Delta over LZMA2",
       single_block(data, delta_packed, {{{0x03}, {3}}, {lzma2_id, lzma2_properties(options.dict_size)}})},
  };
  for (const Case& c : cases) {
    auto entries = extract(c.archive);
    ASSERT_TRUE(entries) << c.what << ": " << error_text(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].data, data) << c.what;
  }
}

// The LZMA library encodes, and the reader's own chain must restore the data, once with the filter
// over LZMA2 and once over plain copy. The length, 300001, is one more than a multiple of 16, so
// filters that work in units of 2, 4 or 16 bytes are left with a tail that they must pass through
// unchanged.
TEST(SevenzDecoder, BranchFiltersMatchTheLzmaLibraryOverCopyAndOverLzma2) {
  struct Case {
    const char* what;
    lzma_vli filter;
    Bytes id;
  } cases[] = {
      {"x86", LZMA_FILTER_X86, {0x03, 0x03, 0x01, 0x03}},
      {"PowerPC", LZMA_FILTER_POWERPC, {0x03, 0x03, 0x02, 0x05}},
      {"IA-64", LZMA_FILTER_IA64, {0x03, 0x03, 0x04, 0x01}},
      {"ARM", LZMA_FILTER_ARM, {0x03, 0x03, 0x05, 0x01}},
      {"ARM64", LZMA_FILTER_ARM64, {0x0A}},
      {"ARM Thumb", LZMA_FILTER_ARMTHUMB, {0x03, 0x03, 0x07, 0x01}},
      {"SPARC", LZMA_FILTER_SPARC, {0x03, 0x03, 0x08, 0x05}},
  };
  // Machine-code-like data: the filters rewrite many branch targets, across the reader's buffer boundaries.
  const Bytes data = sample_data(300001, 7);
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  const Bytes lzma2_props = lzma2_properties(options.dict_size);
  for (const Case& c : cases) {
    const Bytes packed = encode_raw(data, {{c.filter, nullptr}, {LZMA_FILTER_LZMA2, &options}});
    // The filtered bytes alone, for the filter over COPY, which the LZMA library cannot decode.
    lzma_stream stream = LZMA_STREAM_INIT;
    // The branch filter is left out of this chain on purpose: decoding stops at the filtered
    // bytes.
    lzma_filter lzma2_only[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    ASSERT_EQ(lzma_raw_decoder(&stream, lzma2_only), LZMA_OK);
    Bytes filtered(data.size());
    stream.next_in = packed.data();
    stream.avail_in = packed.size();
    stream.next_out = filtered.data();
    stream.avail_out = filtered.size();
    // One call suffices because the whole input and an output buffer of the full size are
    // supplied; the buffer can have that size because branch filters do not change the length.
    ASSERT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    lzma_end(&stream);
    ASSERT_EQ(stream.avail_out, 0u);
    // Without a difference the data would hold no branch to convert, and a filter that does
    // nothing would pass the test.
    ASSERT_NE(filtered, data) << c.what;

    for (const Bytes& bytes : {single_block(data, packed, {{c.id}, {lzma2_id, lzma2_props}}),
                               single_block(data, filtered, {{c.id}, {copy_id}})}) {
      auto entries = extract(bytes);
      ASSERT_TRUE(entries) << c.what << ": " << error_text(entries);
      EXPECT_EQ((*entries)[0].data, data) << c.what;
    }
  }
}

TEST(SevenzDecoder, ACrcMismatchFailsOnlyTheReadThatReachesTheEnd) {
  const Bytes data = sample_data(10000, 8);
  Layout layout = solid({{"a", data}});
  // Flipping one bit is enough to make the stored CRC differ from that of the data, which itself
  // stays intact.
  layout.blocks[0].sub_crcs[0] = crc32(data) ^ 1;
  const Bytes bytes = archive(layout);
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  std::vector<std::string> reads;
  auto walked = sevenz::for_each_entries(*reader, 131072, [&](const sevenz::Entry7z&, sevenz::ByteReader& in) {
    std::uint8_t buffer[4096];
    for (;;) {
      auto n = in.read(buffer);
      if (!n) {
        // Recorded as text so that byte counts and the failure share one ordered list.
        reads.push_back(n.error().checksum_failed ? "checksum" : "other error");
        return sevenz::Result<void>(std::unexpected(sevenz::Archive7zError::from_io(n.error())));
      }
      if (*n == 0) return sevenz::Result<void>();
      reads.push_back(std::to_string(*n));
    }
  });
  EXPECT_FALSE(walked);
  // 10000 bytes are 4096 + 4096 + 1808. The third read reaches the end, so it reports the checksum
  // error in place of its 1808 bytes.
  EXPECT_EQ(reads, (std::vector<std::string>{"4096", "4096", "checksum"}));
}

TEST(SevenzDecoder, HandsOutEveryEntryOfASolidBlockInOrder) {
  // Entries without data before, between and after the files of one block; the one between them must not
  // push the last file out of its block.
  const Bytes a = sample_data(700, 9);
  const Bytes b = sample_data(900, 10);
  const Bytes c = sample_data(1100, 11);
  auto entries =
      extract(archive(solid({{"empty", {}}, {"a", a}, {"dir", {}, true}, {"b", b}, {"c", c}, {"tail", {}}})));
  ASSERT_TRUE(entries) << error_text(entries);
  std::vector<std::string> names;
  for (const auto& item : *entries) names.push_back(item.entry.name);
  // "dir" keeps its place between the files of the block. "empty" stands before the block's first
  // file, so it comes after the block, together with "tail".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "dir", "b", "c", "empty", "tail"}));
  EXPECT_EQ((*entries)[0].data, a);
  EXPECT_TRUE((*entries)[1].data.empty());
  EXPECT_EQ((*entries)[2].data, b);
  EXPECT_EQ((*entries)[3].data, c);
}

TEST(SevenzDecoder, AnEntryLeftHalfReadDoesNotShiftTheNextOne) {
  const Bytes a = sample_data(5000, 12);
  const Bytes b = sample_data(3000, 13);
  const Bytes bytes = archive(solid({{"a", a}, {"b", b}}));
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  Bytes second;
  auto walked = sevenz::for_each_entries(*reader, 131072, [&](const sevenz::Entry7z& entry, sevenz::ByteReader& in) {
    std::uint8_t buffer[100];
    if (entry.name == "a") {
      (void)in.read(buffer);
      // Returns with 100 of the 5000 bytes read at most; the walk has to pass over the rest before
      // it hands out "b", or "b" would begin with bytes of "a".
      return sevenz::Result<void>();
    }
    // Stops on an error as well as at the end; the comparison with b below catches data cut short
    // by either.
    for (auto n = in.read(buffer); n && *n; n = in.read(buffer)) second.insert(second.end(), buffer, buffer + *n);
    return sevenz::Result<void>();
  });
  EXPECT_TRUE(walked) << error_text(walked);
  EXPECT_EQ(second, b);
}

// A BCJ2 block as 7-Zip lays it out: coder 0 BCJ2, coders 1-3 COPY feeding its main, call and jump inputs,
// the range-coder input packed directly.
Layout bcj2_layout(std::uint64_t bcj2_inputs, std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs) {
  Layout layout;
  Block block;
  block.coders = {{bcj2_id, {}, bcj2_inputs, 1}, {copy_id}, {copy_id}, {copy_id}};
  block.bind_pairs = std::move(bind_pairs);
  // The three copy coders add one input each. Inputs are numbered across the whole block, so with
  // four BCJ2 inputs the copy coders own inputs 4, 5 and 6.
  const std::uint64_t total_in = bcj2_inputs + 3;
  for (std::uint64_t in = 0; in < total_in; ++in) {
    bool bound = false;
    for (auto [pair_in, out] : block.bind_pairs) bound |= pair_in == in;
    // Inputs without a bind pair read packed streams, in ascending order. In the working layout
    // these are 3, 4, 5 and 6, which makes packed[0] BCJ2's own fourth input and packed[1] that of
    // coder 1.
    if (!bound) block.packed_streams.push_back(in);
  }
  // The call and jump streams are empty, so the main stream alone supplies the four bytes of
  // output.
  block.unpack_sizes = {4, 4, 0, 0};
  block.sub_sizes = {4};
  block.sub_crcs = {std::nullopt};
  layout.blocks.push_back(block);
  layout.packed.assign(block.packed_streams.size(), Bytes{});
  layout.packed[0] = Bytes(5, 0);           // the range coder's input
  layout.packed[1] = {'a', 'b', 'c', 'd'};  // the main input, through coder 1
  layout.items = {{"x"}};
  return layout;
}

// In the cyclic row, input 4 (coder 1) takes output 2 and input 5 (coder 2) takes output 1, so the
// two copy coders wait on each other. The three-input row has consistent pairs and is refused for
// the input count alone.
TEST(SevenzDecoder, ChecksTheBindPairGraphOfMultiInputBlocks) {
  struct Case {
    const char* what;
    Layout layout;
    std::string expected;
  } cases[] = {
      {"three-input BCJ2", bcj2_layout(3, {{0, 1}, {1, 2}, {2, 3}}),
       other("BCJ2 coder must declare exactly four input streams")},
      {"cyclic bind pairs", bcj2_layout(4, {{0, 1}, {4, 2}, {5, 1}}), other("cyclic coder bind-pair graph")},
      {"working BCJ2", bcj2_layout(4, {{0, 1}, {1, 2}, {2, 3}}), "success"},
  };
  for (const Case& c : cases) {
    auto entries = extract(archive(c.layout));
    EXPECT_EQ(error_text(entries), c.expected) << c.what;
    if (entries) {
      // These letters contain no x86 call or jump opcode, so the main stream comes out as it went
      // in.
      EXPECT_EQ((*entries)[0].data, (Bytes{'a', 'b', 'c', 'd'}));
    }
  }
}

}  // namespace
