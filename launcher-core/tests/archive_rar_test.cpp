/*
 * Runs the RAR extractor over sample archives and checks the resulting code, the list of installed
 * files and the bytes on disk. The fixture's extract helper builds a new context for each run,
 * keeps the context's file list for the test to inspect, and returns the code as text, empty on
 * success. Runs within a test share the root folder, so a test that extracts more than once clears
 * it in between.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive_fixture.hpp"

namespace launcher::archive::testing {
namespace {

// Real RAR archives made by the RAR archiver; no tool here can write compressed RAR.
// The samples sit beside the repository: ../shared/fixtures/rar from its root.
const fs::path samples = fs::path(__FILE__).parent_path() / "../../../shared/fixtures/rar";

class RarExtraction : public ArchiveTest {
 protected:
  // The check comes before the base setup: GTEST_SKIP returns from here at once, and the test body
  // is then not run.
  void SetUp() override {
    if (!fs::is_directory(samples)) GTEST_SKIP() << "the RAR samples folder is absent: " << samples;
    ArchiveTest::SetUp();
  }
  std::string extract(const fs::path& archive, std::uint64_t max_bytes = 1 << 30) {
    auto context = make_context(max_bytes);
    auto done = extract_archive(context, archive, Format::rar, "", nullptr);
    // Taken on failure too, so a test can check that a refused archive left no files listed. Each
    // call replaces the previous list.
    files = context.files();
    return code_of(done);
  }
  std::vector<InstalledFile> files;
};

TEST_F(RarExtraction, SamplesExtractOrAreRefused) {
  struct Case {
    const char* sample;
    const char* code;
    // Compared only for a successful case, and only when above zero; 0 there means the count is
    // not checked.
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"rar2-unix-owner.rar", "", 1},                       // RAR 2.0 compressed
      {"rar202-comment-nopsw.rar", "", 2},                  // RAR 2.0 stored
      {"rar3-solid.rar", "", 2},                            // RAR 3 solid
      {"rar3-subdirs.rar", "", 0},
      {"rar5-solid.rar", "", 2},
      {"rar5-crc.rar", "", 0},
      {"rar5-blake.rar", "", 0},
      {"unicode.rar", "", 0},
      {"rar202-comment-psw.rar", "UNSUPPORTED_ARCHIVE", 0},  // encrypted members
      {"rar3-comment-psw.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-comment-hpsw.rar", "UNSUPPORTED_ARCHIVE", 0},   // encrypted headers
      {"rar5-psw.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar5-hpsw.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-vols.part1.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar5-vols.part1.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-old.rar", "UNSUPPORTED_ARCHIVE", 0},
      {"rar3-symlink-unix.rar", "INVALID_ARCHIVE", 0},
      {"rar5-symlink-unix.rar", "INVALID_ARCHIVE", 0},
      {"rar5-evil-symlink-traversal.rar", "INVALID_ARCHIVE", 0},
      {"rar5-hlink.rar", "INVALID_ARCHIVE", 0},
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

TEST_F(RarExtraction, DecodedBytesMatchTheRecordedChecksums) {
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

TEST_F(RarExtraction, CorruptedStoredMemberIsReported) {
  std::string bytes = read_text(samples / "rar202-comment-nopsw.rar");
  // The archive ends with the last member's stored data, "file2\r\n": make it "filE2".
  ASSERT_EQ(bytes.substr(bytes.size() - 7), "file2\r\n");
  // Index size - 4 is the 'e' of "file2\r\n"; 0x65 ^ 0x20 gives 0x45, 'E'. The length stays the
  // same, so a size check alone could not notice the change.
  bytes[bytes.size() - 4] ^= 0x20;
  write_text(inputs / "bad.rar", bytes);
  EXPECT_EQ(extract(inputs / "bad.rar"), "INVALID_ARCHIVE");
}

TEST_F(RarExtraction, MembersBeyondTheByteBudgetAreRefusedBeforeWriting) {
  // The first member's 2048 bytes fit in 3000, but both together need 4096. The empty root shows
  // that the archive is refused before even the fitting member is written.
  EXPECT_EQ(extract(samples / "rar3-solid.rar", 3000), "ARCHIVE_LIMIT_EXCEEDED");
  EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace launcher::archive::testing
