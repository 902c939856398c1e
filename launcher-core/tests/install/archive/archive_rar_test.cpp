/*
 * Runs RAR archives through extract_archive and checks the error code, the recorded files and the
 * bytes on the disk. Two sources feed the tests: sample archives from a folder, which cover the
 * older formats, solid archives, encryption and links, and RAR 5 archives built here byte by byte
 * for limits and damage. The builders stack up: vint encodes numbers, rar5_header frames and
 * checksums a block, and make_rar5 strings blocks into an archive. Tests that extract several
 * archives empty the root between them, since files from one run would blur the next.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/archive_fixture.hpp"
#include "support/rar_samples.hpp"

namespace launcher::archive::testing {
namespace {

const fs::path& samples = rar_samples::folder;

class RarExtraction : public ArchiveTest {
 protected:
  // Extracts as a game's archive, with no declared links, and returns the error code, empty on
  // success. The list is copied to the fixture because the context ends here. The default limit is
  // 1 GiB.
  std::string extract(const fs::path& archive, std::uint64_t max_bytes = 1 << 30) {
    auto context = make_context(max_bytes);
    auto done = extract_archive(context, archive, ArchiveFormat::rar, "", nullptr);
    files = context.files();
    return code_of(done);
  }
  std::vector<InstalledFile> files;
};

// Base of the tests that read the sample folder. Tests that write their own archives use
// RarExtraction directly, so they do not depend on the samples.
class RarSamples : public RarExtraction {
 protected:
  void SetUp() override {
    LAUNCHER_SKIP_WITHOUT_RAR_SAMPLES("the whole test");
    RarExtraction::SetUp();
  }
};

TEST_F(RarSamples, SamplesExtractOrAreRefused) {
  struct Case {
    const char* sample;
    const char* code;
    // The expected number of files. With an empty code, 0 means that the count is not checked, not
    // that the archive holds no files; with an error code the list must be empty in any case.
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"rar2-unix-owner.rar", "", 1},       // RAR 2.0 compressed
      {"rar202-comment-nopsw.rar", "", 2},  // RAR 2.0 stored
      {"rar3-solid.rar", "", 2},            // RAR 3 solid
      {"rar3-subdirs.rar", "", 0},
      {"rar5-solid.rar", "", 2},
      {"rar5-crc.rar", "", 0},
      {"rar5-blake.rar", "", 0},
      {"unicode.rar", "", 0},
      {"rar202-comment-psw.rar", "UNSUPPORTED_ARCHIVE", 0},  // encrypted members
      {"rar3-comment-psw.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-comment-hpsw.rar", "UNSUPPORTED_ARCHIVE", 0},  // encrypted headers
      {"rar5-psw.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar5-hpsw.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-vols.part1.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar5-vols.part1.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-old.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-symlink-unix.rar", "INVALID_ARCHIVE", 0},
      {"rar5-symlink-unix.rar", "INVALID_ARCHIVE", 0},
      {"rar5-evil-symlink-traversal.rar", "INVALID_ARCHIVE", 0},
      {"rar5-hlink.rar", "INVALID_ARCHIVE", 0},
      {"rar5-symlink-win.rar", "INVALID_ARCHIVE", 0},
      {"rar5-dups.rar", "UNSUPPORTED_ARCHIVE", 0},      // members that copy another's data
      {"rar5-versions.rar", "INVALID_ARCHIVE", 0},      // three versions of one name
      {"rar15-comment.rar", "UNSUPPORTED_ARCHIVE", 0},  // the RAR 1.5 method
      {"seektest.rar", "", 2},                          // RAR 2.0, 200 KB
      {"rar5-subdirs.rar", "", 4},
      {"unicode2.rar", "", 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    EXPECT_EQ(extract(samples / c.sample), c.code) << c.sample;
    if (c.code[0] == '\0' && c.files > 0) {
      EXPECT_EQ(files.size(), c.files) << c.sample;
    }
    if (c.code[0] != '\0') {
      EXPECT_TRUE(files.empty()) << c.sample;
    }
  }
}

// The text of the first member serves as the reference: its digest must equal the recorded one,
// the second member must repeat it, and the RAR 5 sample must decode to it as well. In a solid
// archive the second member depends on the data decoded before it, so this also shows that the
// decoder's state carries over.
TEST_F(RarSamples, DecodedBytesMatchTheRecordedChecksums) {
  ASSERT_EQ(extract(samples / "rar3-solid.rar"), "");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "stest1.txt");
  EXPECT_EQ(files[0].size_bytes, 2048u);
  const std::string first = read_text(root / "stest1.txt");
  EXPECT_EQ(files[0].sha256, sha256_of(first));
  EXPECT_EQ(read_text(root / "stest2.txt"), first) << "both members hold the same text";
  fs::remove_all(root);
  ASSERT_EQ(extract(samples / "rar5-solid.rar"), "");
  EXPECT_EQ(read_text(root / "stest1.txt"), first);
  fs::remove_all(root);
  ASSERT_EQ(extract(samples / "rar2-unix-owner.rar"), "");
  EXPECT_EQ(read_text(root / "file.txt").size(), 4u);
}

TEST_F(RarSamples, CorruptedStoredMemberIsReported) {
  std::string bytes = read_text(samples / "rar202-comment-nopsw.rar");
  // The archive ends with the last member's stored data, "file2\r\n": make it "filE2".
  ASSERT_EQ(bytes.substr(bytes.size() - 7), "file2\r\n");
  // Four bytes from the end stands the "e" of "file2", and flipping 0x20 changes the case of an
  // ASCII letter: 0x65 becomes 0x45. The size stays the same, so the checksum is what gives the
  // change away.
  bytes[bytes.size() - 4] ^= 0x20;
  write_text(inputs / "bad.rar", bytes);
  EXPECT_EQ(extract(inputs / "bad.rar"), "INVALID_ARCHIVE");
}

// Both members are 2048 bytes. The first alone would fit into 3000, the two together need 4096,
// and still the root must be empty: the listed sizes are added up before the first write.
TEST_F(RarSamples, MembersBeyondTheByteBudgetAreRefusedBeforeWriting) {
  EXPECT_EQ(extract(samples / "rar3-solid.rar", 3000), "ARCHIVE_LIMIT_EXCEEDED");
  EXPECT_TRUE(fs::is_empty(root));
}

// Stored RAR 5 archives written by the test, for the limits and damage the samples do not show.
struct Rar5Member {
  std::string name;
  std::string data;
  std::uint64_t compression = 0;  // the header's compression information; 0 is stored
  // The unpacked size the header claims; without a value it is the true size of `data`. The packed
  // size in the header is true in either case.
  std::optional<std::uint64_t> listed_size = std::nullopt;
  // Raw records for the header's extra area. Left empty, the area and its flag are omitted.
  std::string extra = "";
  std::uint64_t attributes = 0x81A4;  // a Unix mode
  bool with_crc = true;
};

// RAR 5's variable-length number: seven bits a byte, lowest first, with the top bit set while more
// follow. 300 gives 0xAC 0x02. The loop tests at its end so that 0 still yields one byte.
std::string vint(std::uint64_t value) {
  std::string bytes;
  do {
    bytes.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
    value >>= 7;
  } while (value != 0);
  return bytes;
}

// Frames a block: the CRC-32, lowest byte first, then the body's length, then the body. The
// checksum covers the length as well, so the length has to be put in front before the checksum is
// taken.
std::string rar5_header(const std::string& body) {
  const std::string sized = vint(body.size()) + body;
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(sized.data()), sized.size()));
  std::string header;
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(crc >> (8 * i)));
  return header + sized;
}

// Writes the signature, a main header (type 1), one file header (type 2) with its data for each
// member, and an end header (type 5). `before_end` goes in unframed ahead of the end header, so a
// caller has to pass whole blocks.
std::string make_rar5(const std::vector<Rar5Member>& members, const std::string& before_end = "") {
  // The explicit length keeps the zero byte that closes the signature.
  std::string archive("Rar!\x1a\x07\x01\x00", 8);
  archive += rar5_header(vint(1) + vint(0) + vint(0));
  for (const auto& m : members) {
    const auto crc =
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), m.data.size()));
    // Flag 0x4 announces a checksum of the data. Without it the field must be left out entirely,
    // or the fields behind it would shift.
    std::string file = vint(m.with_crc ? 0x4 : 0) + vint(m.listed_size.value_or(m.data.size())) + vint(m.attributes);
    for (int i = 0; m.with_crc && i < 4; ++i) file.push_back(static_cast<char>(crc >> (8 * i)));
    file += vint(m.compression) + vint(1) + vint(m.name.size()) + m.name;
    // 0x2 says that data follows the header, 0x1 that the header has an extra area. With both, the
    // size of the extra area is written before the size of the data, and the records themselves
    // close the header.
    const std::uint64_t flags = m.extra.empty() ? 0x2 : 0x3;
    std::string body = vint(2) + vint(flags) + (m.extra.empty() ? "" : vint(m.extra.size())) + vint(m.data.size());
    archive += rar5_header(body + file + m.extra) + m.data;
  }
  return archive + before_end + rar5_header(vint(5) + vint(0) + vint(0));
}

TEST_F(RarExtraction, WrittenArchivesMeetTheLimitsAndChecks) {
  // A service header (type 3) with 2,000,000 bytes of extra area. One stays below 2 MiB; the nine
  // used below add up to 18 MB of headers.
  const std::string big_service = rar5_header(vint(3) + vint(0x1) + vint(2000000) + std::string(2000000, '\x01'));
  struct Case {
    const char* name;
    std::string archive;
    const char* code;
  };
  // Numbers behind the limit cases: a listed size of 1u << 21 is 2 MiB against a limit of 1 MiB.
  // The dictionary is 128 KiB shifted left by the value from bit 10 on, so 11 asks for 256 MiB.
  // The extra area of 3u << 20 is 3 MiB. The encrypted member and the link carry extra records
  // that start with their length and type: type 1 is encryption, type 5 a redirection.
  const std::vector<Case> cases = {
      {"stored", make_rar5({{"dir/a.bin", "alpha"}, {"b.bin", "beta"}}), ""},
      {"damaged stored data",
       [] {
         std::string bytes = make_rar5({{"a.bin", "alpha"}});
         bytes[bytes.find("alpha")] = 'A';
         return bytes;
       }(),
       "INVALID_ARCHIVE"},
      {"listed size larger than the data", make_rar5({{"a.bin", "alpha", 0, 10}}), "INVALID_ARCHIVE"},
      {"member over the byte budget", make_rar5({{"a.bin", "alpha", 0, 1u << 21}}), "ARCHIVE_LIMIT_EXCEEDED"},
      {"dictionary over 128 MiB", make_rar5({{"a.bin", "alpha", 3u << 7 | 11u << 10}}), "ARCHIVE_LIMIT_EXCEEDED"},
      {"header over 2 MiB", make_rar5({{"a.bin", "alpha", 0, std::nullopt, std::string(3u << 20, '\0')}}),
       "ARCHIVE_LIMIT_EXCEEDED"},
      {"headers past the read budget",
       make_rar5({{"a.bin", "alpha"}},
                 [&] {
                   std::string many;
                   for (int i = 0; i < 9; ++i) many += big_service;
                   return many;
                 }()),
       "INVALID_ARCHIVE"},
      {"parent path", make_rar5({{"../x", "x"}}), "INVALID_INSTALLATION_PATH"},
      {"case twin", make_rar5({{"A.bin", "a"}, {"a.bin", "b"}}), "INVALID_ARCHIVE"},
      {"newer compression format", make_rar5({{"a.bin", "alpha", 1}}), "UNSUPPORTED_ARCHIVE"},
      {"encrypted member", make_rar5({{"a.bin", "alpha", 0, std::nullopt, vint(2) + vint(1) + vint(0)}}),
       "UNSUPPORTED_ARCHIVE"},
      {"symbolic link record", make_rar5({{"a.bin", "", 0, std::nullopt, vint(4) + vint(5) + vint(1) + vint(0)}}),
       "INVALID_ARCHIVE"},
      {"truncated", make_rar5({{"a.bin", "alpha"}}).substr(0, 40), "INVALID_ARCHIVE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    write_text(inputs / "w.rar", c.archive);
    EXPECT_EQ(extract(inputs / "w.rar", 1 << 20), c.code) << c.name;
    // Looks for the "../x" member outside the root, whatever code the case returned.
    EXPECT_FALSE(fs::exists(scratch / "x")) << c.name;
  }
  // The intact archive is extracted once more to compare the whole list: order, paths, sizes and
  // digests.
  fs::remove_all(root);
  write_text(inputs / "w.rar", cases[0].archive);
  ASSERT_EQ(extract(inputs / "w.rar"), "");
  EXPECT_EQ(files, (std::vector<InstalledFile>{{"dir/a.bin", 5, sha256_of("alpha")}, {"b.bin", 4, sha256_of("beta")}}));
}

TEST_F(RarExtraction, ListingStopsOneMemberPastTheEntryLimit) {
  // Four members, then an end header cut short: a listing that went on would call it damage.
  std::string archive = make_rar5({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  // The end header takes eight bytes, four of checksum, one of length and three of body, so five
  // remain and the block cannot be read in full.
  archive.resize(archive.size() - 3);
  // With a limit of 3 the fourth member is one too many, and the listing stops before the damage.
  // With 4 every member fits, the listing reaches the cut header and reports that.
  for (const auto& [limit, code] : {std::pair{3, "ARCHIVE_LIMIT_EXCEEDED"}, std::pair{4, "INVALID_ARCHIVE"}}) {
    fs::remove_all(root);
    write_text(inputs / "w.rar", archive);
    auto context = make_context();
    context.entry_limit = limit;
    EXPECT_EQ(code_of(extract_archive(context, inputs / "w.rar", ArchiveFormat::rar, "", nullptr)), code) << limit;
  }
}

TEST_F(RarExtraction, DecodedMembersMustBeTheListedOnes) {
  // A Unix mode that says folder on a member flagged as a file: libarchive takes it for a folder and
  // opens the next member, whose data must not land in this one's file. Without CRCs and with equal
  // sizes, only the names tell them apart.
  write_text(inputs / "w.rar", make_rar5({{"a.bin", "alpha", 0, std::nullopt, "", 0x41ED, false},
                                          {"b.bin", "bravo", 0, std::nullopt, "", 0x81A4, false}}));
  EXPECT_EQ(extract(inputs / "w.rar"), "INVALID_ARCHIVE");
  EXPECT_TRUE(files.empty()) << "nothing was written under another member's name";
}

TEST_F(RarSamples, RarTwoToFourNamesFromUnixAreUtf8) {
  ASSERT_EQ(extract(samples / "unicode.rar"), "");
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"уииоотивл.txt", "𝐀𝐁𝐁𝐂.txt"}));
  // The same archive as a Windows archiver's: the bytes are code page 437 there.
  std::string bytes = read_text(samples / "unicode.rar");
  // The offsets of the sample's two file headers. In the RAR 4 layout the type is at byte 2, the
  // header size at bytes 5 and 6, lowest first, and the maker's system at byte 15, where 2 stands
  // for Windows.
  for (const std::size_t header : {20u, 91u}) {
    ASSERT_EQ(bytes[header + 2], '\x74') << "a file header";
    bytes[header + 15] = 2;
    const auto size = static_cast<std::uint8_t>(bytes[header + 5]) | static_cast<std::uint8_t>(bytes[header + 6]) << 8;
    // The header's checksum is the low half of a CRC-32 over everything behind its own two bytes,
    // hence the offset of 2 and the shorter length. It must be renewed after the change above, or
    // the header would count as damaged.
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + header + 2), size - 2);
    bytes[header] = static_cast<char>(crc);
    bytes[header + 1] = static_cast<char>(crc >> 8);
  }
  write_text(inputs / "windows.rar", bytes);
  fs::remove_all(root);
  ASSERT_EQ(extract(inputs / "windows.rar"), "");
  ASSERT_EQ(files.size(), 2u);
  // Each Cyrillic letter takes two bytes in UTF-8, and code page 437 turns each byte into a
  // character of its own: the first letter, 0xD1 0x83, becomes "╤â".
  EXPECT_EQ(files[0].path, "╤â╨╕╨╕╨╛╨╛╤é╨╕╨▓╨╗.txt");
}

TEST_F(RarSamples, DecoderDiagnosticsStayOffStderr) {
  ::testing::internal::CaptureStderr();
  for (const char* sample : {"rar3-subdirs.rar", "rar2-unix-owner.rar", "rar202-comment-nopsw.rar"}) {
    fs::remove_all(root);
    EXPECT_EQ(extract(samples / sample), "") << sample;
  }
  // The marker proves that the capture was working: the captured text must be exactly this word,
  // so both decoder output and a broken capture would fail the test.
  std::fputs("after", stderr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after");
}

// The encrypted member comes second, so a check made while extracting member by member would
// already have handled the first. The refusal has to come from the listing, with nothing
// registered.
TEST_F(RarExtraction, EncryptedMemberIsRefusedBeforeAnyRegistration) {
  const std::string encryption_record = vint(2) + vint(1) + vint(0);
  write_text(inputs / "w.rar", make_rar5({{"a.bin", "alpha"}, {"b.bin", "beta", 0, std::nullopt, encryption_record}}));
  auto context = make_context();
  EXPECT_EQ(code_of(extract_archive(context, inputs / "w.rar", ArchiveFormat::rar, "", nullptr)),
            "UNSUPPORTED_ARCHIVE");
  // A path that is already registered would be refused, so accepting this name shows that the
  // failed extraction had not taken it.
  EXPECT_EQ(code_of(context.register_entry("a.bin", false)), "") << "the first member was not registered";
}

}  // namespace
}  // namespace launcher::archive::testing
