// 7z and tar.xz archives made by the tools themselves, plus bytes altered by hand where the tools
// cannot make the fault.
#include <gtest/gtest.h>

#include <string>

#include "install/archive/archive_internal.hpp"
#include "support/archive_fixture.hpp"

namespace launcher::archive::testing {
namespace {

class SevenzExtraction : public ArchiveTest {
 protected:
  // The tree gives the archive a large file that compresses well, a short text whose digest is
  // easy to compute, and a folder with nothing in it.
  void SetUp() override {
    ArchiveTest::SetUp();
    write_text(inputs / "src/game/track01.bin", std::string(300000, 't'));
    write_text(inputs / "src/game/readme.txt", "hello");
    fs::create_directories(inputs / "src/game/empty");
  }
  // Packs the tree with the given 7zz options and extracts the result under a limit of 1 MiB. A
  // null `links` treats the archive as a game's, a map, even an empty one, as a package's. The
  // return value is the error code, empty on success.
  std::string extract(const std::string& options, const LinkMap* links = nullptr) {
    run_in(inputs / "src", "7zz a " + options + " ../a.7z game");
    auto context = make_context(1 << 20);
    auto done = extract_archive(context, inputs / "a.7z", ArchiveFormat::sevenZip, "", links);
    // The context ends with this function, so its list is kept in the fixture for the test to
    // inspect.
    files = context.files();
    return code_of(done);
  }
  std::vector<InstalledFile> files;
};

// Three things are packed but two are recorded: the empty folder must appear on the disk and stay
// out of the file list.
TEST_F(SevenzExtraction, ExtractsEntriesWithDigests) {
  ASSERT_EQ(extract("-mx=1"), "");
  EXPECT_EQ(read_text(root / "game/track01.bin"), std::string(300000, 't'));
  EXPECT_TRUE(fs::is_directory(root / "game/empty"));
  ASSERT_EQ(files.size(), 2u);
  // The entry is looked up by its path, so the test does not depend on the order in which 7zz
  // stored the files.
  for (const auto& file : files) {
    if (file.path == "game/readme.txt") {
      EXPECT_EQ(file.sha256, sha256_of("hello"));
    }
  }
}

// The link is added to the shared tree, and -snl makes 7zz store it as a link instead of the file
// it points to. A link that matches its declaration is still refused, but with a code that differs
// from the one for an undeclared or changed link. In the password case -mhe=off leaves the headers
// readable, so just the file contents are encrypted.
TEST_F(SevenzExtraction, RefusalsMapToTheirCodes) {
  fs::create_symlink("readme.txt", inputs / "src/game/link");
  struct Case {
    const char* name;
    std::string options;
    LinkMap links;
    bool package;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"link in a game", "-snl", {}, false, "INVALID_ARCHIVE"},
      {"undeclared link in a package", "-snl", {}, true, "INVALID_ARCHIVE"},
      {"declared link", "-snl", {{"game/link", "readme.txt"}}, true, "UNSUPPORTED_ARCHIVE"},
      {"other target", "-snl", {{"game/link", "track01.bin"}}, true, "INVALID_ARCHIVE"},
      {"password", "-pSecret -mhe=off", {}, false, "UNSUPPORTED_ARCHIVE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    // With an archive already there, `7zz a` would update it, and entries from the case before
    // would stay in it.
    fs::remove(inputs / "a.7z");
    EXPECT_EQ(extract(c.options, c.package ? &c.links : nullptr), c.code) << c.name;
  }
}

// Checks the translation of error kinds directly, which also covers kinds that are hard to provoke
// with a real archive, such as the memory limit. What the reader cannot handle is told apart from
// what is damaged.
TEST(SevenzErrors, MapToTheirCodes) {
  using enum sevenz::Archive7zErrorKind;
  const std::vector<std::pair<sevenz::Archive7zErrorKind, const char*>> cases = {
      {UnsupportedCompressionMethod, "UNSUPPORTED_ARCHIVE"},
      {PasswordRequired, "UNSUPPORTED_ARCHIVE"},
      {Unsupported, "UNSUPPORTED_ARCHIVE"},
      {MaxMemLimited, "ARCHIVE_LIMIT_EXCEEDED"},
      {Io, "INVALID_ARCHIVE"},
      {Other, "INVALID_ARCHIVE"},
      {BadSignature, "INVALID_ARCHIVE"},
      {ChecksumVerificationFailed, "INVALID_ARCHIVE"}};
  for (const auto& [kind, code] : cases) {
    EXPECT_EQ(map_7z_error(sevenz::Archive7zError::of(kind)).code, code) << static_cast<int>(kind);
  }
}

TEST_F(SevenzExtraction, DamageIsInvalid) {
  run_in(inputs / "src", "7zz a -mx=1 ../a.7z game");
  std::string bytes = read_text(inputs / "a.7z");
  // The 7z signature header takes the first 32 bytes, so offset 40 lies eight bytes into the data
  // that follows it.
  bytes[40] ^= 0x55;  // inside the packed data
  write_text(inputs / "a.7z", bytes);
  auto context = make_context(1 << 20);
  EXPECT_EQ(code_of(extract_archive(context, inputs / "a.7z", ArchiveFormat::sevenZip, "", nullptr)),
            "INVALID_ARCHIVE");
}

class TarXzExtraction : public ArchiveTest {
 protected:
  // Returns the error code, empty on success, and keeps the file list after the context is gone.
  std::string extract(const fs::path& archive) {
    auto context = make_context(1 << 20);
    auto done = extract_tar_xz(context, archive);
    files = context.files();
    return code_of(done);
  }
  // A tar of the folder "pkg", with `after_tar` appended before compression and `after_xz` after it.
  fs::path make(const std::string& after_tar = "", const std::string& after_xz = "",
                const std::string& format = "gnu") {
    // The tar is written anew on each call, so bytes appended by an earlier call do not pile up.
    run_in(inputs, "tar --format=" + format + " -cf pkg.tar pkg");
    if (!after_tar.empty()) std::ofstream(inputs / "pkg.tar", std::ios::app | std::ios::binary) << after_tar;
    // -k keeps the tar beside the compressed file, and -f lets a later call replace the pkg.tar.xz
    // of an earlier one.
    run_in(inputs, "xz -f -k -6 pkg.tar");
    if (!after_xz.empty()) std::ofstream(inputs / "pkg.tar.xz", std::ios::app | std::ios::binary) << after_xz;
    return inputs / "pkg.tar.xz";
  }
  std::vector<InstalledFile> files;
};

TEST_F(TarXzExtraction, ExtractsFilesFoldersAndLongNames) {
  // The path is 279 bytes long and its last component 154. A ustar header has 100 bytes for the
  // name and splits the rest off at a slash, so it has no room for this component; gnu and pax
  // store such a name in an extra member.
  const std::string long_name = "pkg/" + std::string(120, 'n') + "/" + std::string(150, 'f') + ".dat";
  write_text(inputs / long_name, "long");
  write_text(inputs / "pkg/bin/emu", std::string(100000, 'e'));
  fs::create_directories(inputs / "pkg/empty");
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    fs::remove_all(root);
    // This deletes the source file for good, so ustar must stay last in the list of formats.
    if (format == "ustar") fs::remove_all(inputs / "pkg" / std::string(120, 'n'));  // ustar cannot hold it
    ASSERT_EQ(extract(make("", "", format)), "") << format;
    if (format != "ustar") {
      EXPECT_EQ(read_text(root / long_name), "long") << format;
    }
    EXPECT_EQ(read_text(root / "pkg/bin/emu"), std::string(100000, 'e')) << format;
    EXPECT_TRUE(fs::is_directory(root / "pkg/empty")) << format;
  }
}

TEST_F(TarXzExtraction, EndBlocksAndStreamPaddingAreChecked) {
  write_text(inputs / "pkg/a.txt", "a");
  struct Case {
    const char* name;
    std::string after_tar;
    std::string after_xz;
    const char* code;
  };
  // Tar data comes in blocks of 512 bytes: 1024 more zeros are two whole blocks and pass, 100
  // zeros are a fragment and fail. The xz format pads a stream with zero bytes in multiples of
  // four, so four pass and three do not. Strings with zero bytes are built with an explicit
  // length, since a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {"plain", "", "", ""},
      {"more zero blocks", std::string(1024, '\0'), "", ""},
      {"data after the end blocks", std::string(1024, '\0') + "x", "", "INVALID_ARCHIVE"},
      {"zero bytes short of a block", std::string(100, '\0'), "", "INVALID_ARCHIVE"},
      {"three padding bytes", "", std::string(3, '\0'), "INVALID_ARCHIVE"},
      {"four padding bytes", "", std::string(4, '\0'), ""},
      {"garbage after the stream", "", std::string("\0\0\0x", 4), "INVALID_ARCHIVE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    EXPECT_EQ(extract(make(c.after_tar, c.after_xz)), c.code) << c.name;
  }
}

// One tar header block in the ustar layout, checksum included.
std::string tar_header(const std::string& name, char type, std::uint64_t size) {
  // The block starts as zeros, so the number fields, written one digit short of their width, end
  // in a zero byte without further work.
  std::string header(512, '\0');
  const auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  // Fills a fixed number of digits from the right, three bits at a time: 0644 with 7 digits gives
  // "0000644". A value too large for the field would lose its highest digits.
  const auto octal = [](std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 3) text[static_cast<std::size_t>(i)] += value & 7;
    return text;
  };
  put(0, name);
  put(100, octal(0644, 7));
  put(124, octal(size, 11));
  put(136, octal(0, 11));
  header[156] = type;
  // The literal is split because "\000" in one piece would be read as a single escape. The two
  // parts give the magic "ustar", its zero byte and the version "00", eight bytes in total.
  put(257, std::string("ustar\0"
                       "00",
                       8));
  // The tar checksum is defined over the header with its own field read as eight spaces, so the
  // spaces must be in place before the sum is taken.
  put(148, std::string(8, ' '));
  unsigned sum = 0;
  // Where char is signed, a byte above 0x7F would lower the sum without this cast.
  for (char c : header) sum += static_cast<std::uint8_t>(c);
  put(148, octal(sum, 6) + std::string("\0 ", 2));
  return header;
}

// Header, data and zeros up to the next multiple of 512. Nine bytes of data get 503 zeros; the
// outer remainder turns 512 into 0, so data that fills its last block, or is empty, gets none.
std::string tar_member(const std::string& name, char type, const std::string& data) {
  return tar_header(name, type, data.size()) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

TEST_F(TarXzExtraction, MetadataHeadersCountAgainstTheLimits) {
  // A pax record opens with its own length in decimal, counting the digits and the newline: "9
  // a=bcde" and the newline are nine bytes.
  const std::string global = tar_member("pax_global_header", 'g', "9 a=bcde\n");
  // The prefix "1000000 comment=" has 16 bytes and the newline is one more, so 999,983 letters
  // bring the record to exactly the 1,000,000 bytes it announces.
  const std::string comment = "1000000 comment=" + std::string(1000000 - 17, 'c') + "\n";
  const std::string extended = tar_member("PaxHeaders/a.txt", 'x', comment);
  struct Case {
    const char* what;
    std::size_t globals;
    std::size_t extended;
    const char* code;
  };
  // Both limits are met from either side. 15,000 headers pass even with a file behind them, and
  // one more fails. Sixteen records are 16,000,000 bytes, below the 16,777,216 of 16 MiB, and
  // seventeen are 17,000,000, above it.
  const std::vector<Case> cases = {
      {"15,000 global headers", 15000, 0, ""},
      {"15,001 global headers", 15001, 0, "ARCHIVE_LIMIT_EXCEEDED"},
      {"16 extended headers of 1 MB", 0, 16, ""},
      {"17 extended headers of 1 MB: 16 MiB of metadata", 0, 17, "ARCHIVE_LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    std::string tar;
    for (std::size_t i = 0; i < c.globals; ++i) tar += global;
    for (std::size_t i = 0; i < c.extended; ++i) tar += extended;
    // One ordinary file and the two zero end blocks make the archive complete, so a refusal can
    // come from the metadata alone.
    tar += tar_member("a.txt", '0', "a") + std::string(1024, '\0');
    write_text(inputs / "meta.tar", tar);
    run_in(inputs, "xz -f -0 meta.tar");
    EXPECT_EQ(extract(inputs / "meta.tar.xz"), c.code) << c.what;
  }
}

// tar stores the link as a link entry. Unlike the 7z test, where an undeclared link counts as
// invalid, the code here is the one for an unsupported archive.
TEST_F(TarXzExtraction, OtherEntryTypesAreRefused) {
  write_text(inputs / "pkg/a.txt", "a");
  fs::create_symlink("a.txt", inputs / "pkg/link");
  EXPECT_EQ(extract(make()), "UNSUPPORTED_ARCHIVE");
}

// One flipped bit in the middle of the compressed file and a file that is not xz at all must end
// in the same code.
TEST_F(TarXzExtraction, DamageIsInvalid) {
  write_text(inputs / "pkg/a.txt", std::string(5000, 'a'));
  std::string bytes = read_text(make());
  bytes[bytes.size() / 2] ^= 0x40;
  write_text(inputs / "bad.tar.xz", bytes);
  EXPECT_EQ(extract(inputs / "bad.tar.xz"), "INVALID_ARCHIVE");
  write_text(inputs / "plain.txt", "not xz at all");
  EXPECT_EQ(extract(inputs / "plain.txt"), "INVALID_ARCHIVE");
}

}  // namespace
}  // namespace launcher::archive::testing
