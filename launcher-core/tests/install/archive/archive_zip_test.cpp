/*
 * Tests zip handling in two layers. The first feeds zip_scan::prescan hand-built end records from
 * memory, to check what is decided from the end of the file alone. The second runs whole archives
 * through extract_archive, some made by zip and 7zz, others by make_zip where a header has to
 * contradict the data. Those tests share an extraction context that remembers the paths it has
 * seen, so cases that are meant to be independent reset it and empty the root. An empty error code
 * stands for success throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "install/archive/archive_internal.hpp"
#include "install/archive/archive_zip_scan.hpp"
#include "support/archive_fixture.hpp"
#include "support/zip_writer.hpp"

namespace launcher::archive::testing {
namespace {

using test::Bytes;
using test::make_zip;
using test::ZipMember;

// Builds the 22 fixed bytes of the end record. `comment_length` is just what the record claims:
// the caller appends the comment, or a different number of bytes to make the claim false. The
// count is written twice, for this disk and for the whole archive.
std::string end_record(std::uint64_t entries, std::uint64_t directory_size, std::uint16_t comment_length,
                       std::uint16_t this_disk = 0) {
  return Bytes{}
      .u32(0x06054b50)
      .u16(this_disk)
      .u16(0)
      .u16(entries)
      .u16(entries)
      .u32(directory_size)
      .u32(0)
      .u16(comment_length)
      .data;
}

// Builds the three parts a zip64 archive ends with: the 56-byte record, its locator and the
// ordinary end record. The last carries 0xFFFF and 0xFFFFFFFF, the values that send a reader to
// the zip64 record for the real numbers. The locator gives offset 0, so the record must stand at
// the very start of the file. An honest `record_size` is 44, the 56 bytes less the signature and
// the size field.
std::string zip64_tail(std::uint32_t locator_disks, std::uint32_t record_signature, std::uint64_t record_size,
                       std::uint64_t entries) {
  Bytes record;
  record.u32(record_signature).u64(record_size).u16(45).u16(45).u32(0).u32(0).u64(entries).u64(entries).u64(100).u64(0);
  Bytes locator;
  locator.u32(0x07064b50).u32(0).u64(0).u32(locator_disks);
  return record.data + locator.data + end_record(0xFFFF, 0xFFFFFFFF, 0);
}

struct ScanCase {
  const char* name;
  std::string file;
  std::uint64_t entry_limit;
  // No value means that the scan accepts the file; `entries` is compared in that case only.
  std::optional<zip_scan::Failure> failure;
  std::uint64_t entries = 0;
};

// Runs the scan on a string in memory and returns its failure, or nothing when it passes.
// `entries` is written on success only, so the caller sets it beforehand.
std::optional<zip_scan::Failure> scan_failure(const std::string& file, std::uint64_t limit, std::uint64_t* entries) {
  auto read_at = [&file](std::uint64_t offset, std::span<std::uint8_t> out) {
    // The offset is checked first, so the subtraction cannot wrap below zero; adding offset and
    // length instead could overflow and let a bad read through.
    if (offset > file.size() || out.size() > file.size() - offset) return false;
    std::copy_n(file.data() + offset, out.size(), out.data());
    return true;
  };
  auto totals = zip_scan::prescan(file.size(), read_at, limit);
  if (!totals) return totals.error();
  *entries = totals->entries;
  return std::nullopt;
}

TEST(ZipPrescan, EndRecordsDecideBeforeTheReaderRuns) {
  using enum zip_scan::Failure;
  // A comment that looks like an end record: 20 bytes of one, then a comment length of 5 with only
  // four bytes behind it. It is 26 bytes long, as the real record in front of it says. The false
  // record does not reach exactly to the end of the file, the real one does.
  const std::string stray_in_comment = end_record(1, 46, 0).substr(0, 20) + std::string("\x05\x00xxxx", 6);
  // The scan goes by the end records alone: 15,000 entries in a ten-byte directory pass, though no
  // directory is present. A comment has at most 65,535 bytes, so an end record starts within the
  // last 65,557 bytes, and 70,000 zeros are more than that. The size 16,777,217 is one byte over
  // 16 MiB. Zero entries and a bad zip64 record are reported as `limit`, not as `invalid`.
  const std::vector<ScanCase> cases = {
      {"no comment", std::string(50, 'x') + end_record(3, 100, 0), 15000, std::nullopt, 3},
      {"ten-byte comment", std::string(50, 'x') + end_record(2, 100, 10) + "0123456789", 15000, std::nullopt, 2},
      {"stray signature in comment", end_record(4, 100, 26) + stray_in_comment, 15000, std::nullopt, 4},
      {"comment length not to the end", end_record(4, 100, 3) + "ab", 15000, invalid},
      {"shorter than a record", std::string("PK\x05\x06", 4), 15000, invalid},
      {"no record", std::string(70000, '\0'), 15000, invalid},
      {"no entries", end_record(0, 0, 0), 15000, limit},
      {"entry limit", end_record(15000, 10, 0), 15000, std::nullopt, 15000},
      {"over entry limit", end_record(15001, 10, 0), 15000, limit},
      {"package entry limit", end_record(20000, 10, 0), 20000, std::nullopt, 20000},
      {"directory too large", std::string(4, 'x') + end_record(1, 16777217, 0), 15000, limit},
      {"split archive", end_record(1, 10, 0, 1), 15000, unsupported},
      {"zip64", zip64_tail(1, 0x06064b50, 44, 70000), 100000, std::nullopt, 70000},
      {"zip64 on two disks", zip64_tail(2, 0x06064b50, 44, 7), 15000, unsupported},
      {"zip64 record signature", zip64_tail(1, 0x01020304, 44, 7), 15000, limit},
      {"zip64 record size", zip64_tail(1, 0x06064b50, 16777217, 7), 15000, limit},
      {"zip64 over entry limit", zip64_tail(1, 0x06064b50, 44, 15001), 15000, limit},
  };
  for (const auto& c : cases) {
    std::uint64_t entries = 0;
    EXPECT_EQ(scan_failure(c.file, c.entry_limit, &entries), c.failure) << c.name;
    if (!c.failure) {
      EXPECT_EQ(entries, c.entries) << c.name;
    }
  }
}

class ZipExtraction : public ArchiveTest {
 protected:
  std::string extract(const std::string& zip_bytes, const LinkMap* links = nullptr) {
    write_text(inputs / "a.zip", zip_bytes);
    return extract_file(inputs / "a.zip", links);
  }
  // The context is created on first use and then kept, so a second call in the same test meets the
  // paths of the first. Reset it to start afresh. `links` is null for a game and a map, possibly
  // empty, for a package.
  std::string extract_file(const fs::path& zip, const LinkMap* links = nullptr) {
    if (!context) context.emplace(make_context(1 << 20));
    return code_of(extract_archive(*context, zip, ArchiveFormat::zip, "", links));
  }
  std::optional<ExtractionContext> context;
};

// `zip -r` stores folder entries too, but the list must name the three files alone, the empty one
// included.
TEST_F(ZipExtraction, ZipToolArchiveExtractsWithSizesAndDigests) {
  write_text(inputs / "src/game/disc.bin", std::string(200000, 'd'));
  write_text(inputs / "src/game/notes/readme.txt", "read me");
  write_text(inputs / "src/empty.txt", "");
  run_in(inputs / "src", "zip -r -9 ../tool.zip game empty.txt");
  ASSERT_EQ(extract_file(inputs / "tool.zip"), "");
  EXPECT_EQ(read_text(root / "game/disc.bin"), std::string(200000, 'd'));
  std::vector<std::string> paths;
  for (const auto& file : context->files()) paths.push_back(file.path);
  // Sorted because `zip -r` takes files in the order the folder returns them, which differs
  // between file systems.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"empty.txt", "game/disc.bin", "game/notes/readme.txt"}));
  for (const auto& file : context->files()) {
    if (file.path == "game/notes/readme.txt") {
      EXPECT_EQ(file.sha256, sha256_of("read me"));
    }
  }
}

TEST_F(ZipExtraction, HostileEntriesEndInTheirError) {
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    const char* code;
  };
  // The third value of a member is its Unix mode in octal, where 0120777 is a symbolic link and
  // 010644 a named pipe; the fourth is the size the directory lists. For 100 real bytes, a listed
  // 10 and a listed 1000 end in different codes.
  const std::vector<Case> cases = {
      {"parent", {{"../x", "a"}}, "INVALID_INSTALLATION_PATH"},
      {"absolute", {{"/x", "a"}}, "INVALID_INSTALLATION_PATH"},
      {"drive", {{"C:\\x", "a"}}, "INVALID_INSTALLATION_PATH"},
      {"climbing", {{"a/../../x", "a"}}, "INVALID_INSTALLATION_PATH"},
      {"backslashes in a game", {{"dir\\file.bin", "a"}}, "INVALID_INSTALLATION_PATH"},
      {"case twin", {{"Data/a.bin", "a"}, {"data/b.bin", "b"}}, "INVALID_ARCHIVE"},
      {"symbolic link in a game", {{"link", "target", 0120777}}, "INVALID_ARCHIVE"},
      {"fifo", {{"pipe", "", 010644}}, "INVALID_ARCHIVE"},
      {"directory lists a smaller size", {{"big.bin", std::string(100, 'b'), 0100644, 10}}, "ARCHIVE_LIMIT_EXCEEDED"},
      {"directory lists a larger size", {{"big.bin", std::string(100, 'b'), 0100644, 1000}}, "INVALID_ARCHIVE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    context.reset();
    EXPECT_EQ(extract(make_zip(c.members)), c.code) << c.name;
    // Looks for the member "x" outside the root, where a path that climbs out would have put it.
    EXPECT_FALSE(fs::exists(scratch / "x")) << c.name;
    EXPECT_TRUE(context->files().empty()) << c.name << ": nothing is written before every entry was listed";
  }
}

// The last value makes the second entry refer to the bytes of the first. The counterpart below
// stores the same content twice and passes, so it is the sharing that is refused, not equal
// content.
TEST_F(ZipExtraction, EntriesMayNotShareArchiveBytes) {
  const std::string stream(10000, 's');
  EXPECT_EQ(extract(make_zip({{"a.bin", stream}, {"b.bin", stream, 0100644, std::nullopt, 3, "", true}})),
            "INVALID_ARCHIVE");
  EXPECT_TRUE(context->files().empty());
  context.reset();
  fs::remove_all(root);
  EXPECT_EQ(extract(make_zip({{"a.bin", stream}, {"b.bin", stream}})), "");
}

// The Unicode Path extra field: version 1, the CRC-32 of the stored name, the UTF-8 name.
std::string unicode_path(std::string_view stored, std::string_view name, std::uint32_t crc_change = 0) {
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
  // The length counts one version byte, four of checksum and the name: "Pokémon.gba" has 12 bytes
  // in UTF-8, which gives 17. A `crc_change` other than 0 makes the checksum disagree with the
  // stored name, as happens when a tool renames an entry and leaves the old field behind.
  return Bytes{}.u16(0x7075).u16(5 + name.size()).put(1, 1).u32(crc ^ crc_change).text(name).data;
}

TEST_F(ZipExtraction, NamesWithoutTheUtf8FlagFollowTheirMaker) {
  // Info-ZIP on Linux stores the name's own bytes with the flag clear; 7-Zip sets the flag.
  write_text(inputs / "src/Pokémon.gba", "rom");
  for (const char* tool : {"zip", "7zz a -tzip"}) {
    fs::remove_all(root);
    // Both tools add to an archive that exists, so the one written by the first must go before the
    // second runs.
    fs::remove(inputs / "t.zip");
    context.reset();
    run_in(inputs / "src", std::string(tool) + " ../t.zip Pokémon.gba");
    ASSERT_EQ(extract_file(inputs / "t.zip"), "") << tool;
    ASSERT_EQ(context->files().size(), 1u) << tool;
    EXPECT_EQ(context->files()[0].path, "Pokémon.gba") << tool;
    EXPECT_EQ(read_text(root / "Pokémon.gba"), "rom") << tool;
  }
  struct Case {
    const char* what;
    ZipMember member;
    const char* path;
  };
  // The accented letter is the bytes 0xC3 0xA9. A hex escape runs on through further hex digits,
  // and it ends here because "m" is not one.
  const std::string utf8 = "Pok\xC3\xA9mon.gba";
  // The number after the empty size is the maker's system: 0 for MS-DOS, 3 for Unix, 19 for macOS.
  // From Unix and macOS the name is read as UTF-8, from MS-DOS as code page 437, where the same
  // two bytes are "├⌐". A lone 0x82 is not valid UTF-8, so even from Unix it falls back to code
  // page 437 and gives "é". A Unicode Path field wins over the stored name when its checksum
  // matches and is ignored otherwise.
  const std::vector<Case> cases = {
      {"UTF-8 from Unix", {utf8, "r", 0100644, std::nullopt, 3}, "Pokémon.gba"},
      {"UTF-8 from macOS", {utf8, "r", 0100644, std::nullopt, 19}, "Pokémon.gba"},
      {"the same bytes from MS-DOS", {utf8, "r", 0100644, std::nullopt, 0}, "Pok├⌐mon.gba"},
      {"code page 437 from Unix", {"Pok\x82mon.gba", "r", 0100644, std::nullopt, 3}, "Pokémon.gba"},
      {"Unicode Path field",
       {"Pokemon.gba", "r", 0100644, std::nullopt, 0, unicode_path("Pokemon.gba", "Pokémon.gba")},
       "Pokémon.gba"},
      {"Unicode Path field of a renamed entry",
       {"Pokemon.gba", "r", 0100644, std::nullopt, 0, unicode_path("Pokemon.gba", "Pokémon.gba", 1)},
       "Pokemon.gba"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    context.reset();
    ASSERT_EQ(extract(make_zip({c.member})), "") << c.what;
    ASSERT_EQ(context->files().size(), 1u) << c.what;
    EXPECT_EQ(context->files()[0].path, c.path) << c.what;
  }
}

TEST_F(ZipExtraction, PackagesNormalizeNamesAndMatchTheirDeclaredLinks) {
  // An empty map is not the same as a null pointer: it marks a package that declares no links.
  // There the backslash becomes a folder separator, while a game's archive with one is refused.
  const LinkMap none;
  EXPECT_EQ(extract(make_zip({{"bin\\emu.exe", "MZ"}}), &none), "");
  EXPECT_EQ(read_text(root / "bin/emu.exe"), "MZ");

  const LinkMap declared{{"lib/core.so", "core.so.1"}};
  const std::vector<ZipMember> with_link = {{"lib/core.so.1", "elf"}, {"lib/core.so", "core.so.1", 0120777}};
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    LinkMap links;
    const char* code;
  };
  // A declaration has to match in both directions: a link nobody declared, a declared one that is
  // absent and one with another target are all invalid. The exact match is refused as well, as
  // unsupported.
  const std::vector<Case> cases = {
      {"declared link", with_link, declared, "UNSUPPORTED_ARCHIVE"},
      {"undeclared link", with_link, {}, "INVALID_ARCHIVE"},
      {"declared but absent", {{"lib/core.so.1", "elf"}}, declared, "INVALID_ARCHIVE"},
      {"other target", {{"lib/core.so", "elsewhere", 0120777}}, declared, "INVALID_ARCHIVE"},
      {"overlong link", {{"lib/core.so", std::string(1025, 'a'), 0120777}}, declared, "INVALID_ARCHIVE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    context.reset();
    EXPECT_EQ(extract(make_zip(c.members), &c.links), c.code) << c.name;
  }
}

TEST_F(ZipExtraction, ToolOptionsDecideSupport) {
  write_text(inputs / "src/data.txt", std::string(5000, 'z'));
  struct Case {
    const char* name;
    const char* options;
    const char* code;
  };
  // -fz forces zip64 records even for this small file, and -0 stores without compression; both
  // must extract. Encryption and bzip2 give well-formed archives that the extraction does not
  // support.
  const std::vector<Case> cases = {
      {"zip64 records", "-fz", ""},
      {"stored", "-0", ""},
      {"encrypted", "-P password", "UNSUPPORTED_ARCHIVE"},
      {"bzip2 method", "-Z bzip2", "UNSUPPORTED_ARCHIVE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    // zip would otherwise update the archive of the case before and could keep its entry.
    fs::remove(inputs / "t.zip");
    context.reset();
    run_in(inputs / "src", std::string("zip ") + c.options + " ../t.zip data.txt");
    EXPECT_EQ(extract_file(inputs / "t.zip"), c.code) << c.name;
    if (c.code[0] == '\0') {
      EXPECT_EQ(read_text(root / "data.txt"), std::string(5000, 'z')) << c.name;
    }
  }
}

TEST_F(ZipExtraction, DamagedDeflateDataIsInvalid) {
  write_text(inputs / "src/data.txt", std::string(50000, 'q') + "tail");
  run_in(inputs / "src", "zip -9 ../d.zip data.txt");
  std::string bytes = read_text(inputs / "d.zip");
  // Reads a 16-bit number with the lowest byte first. The casts stop a signed char from spreading
  // its sign into the upper bits.
  const auto field = [&](std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8;
  };
  // A local header has 30 fixed bytes, with the length of the name at offset 26 and of the extra
  // field at 28. Name and extra field follow, then the data, so this is the sixth byte of the
  // stream.
  bytes[30 + field(26) + field(28) + 5] ^= 0x11;  // inside the deflate stream of the only entry
  write_text(inputs / "d.zip", bytes);
  EXPECT_EQ(extract_file(inputs / "d.zip"), "INVALID_ARCHIVE");
}

// A volume that runs out after `chunks` writes, or asks the job to pause when it is asked that often.
class CountingSpace final : public SpaceProbe {
 public:
  CountingSpace(int chunks, const download::JobControl::Sender* pause) : chunks_(chunks), pause_(pause) {}
  Result<std::uint64_t> available_bytes(const fs::path&) const override {
    // With `chunks` at 3, the first two calls report ample space and the third one triggers.
    if (++calls_ < chunks_) return 1ull << 40;
    if (pause_ != nullptr) {
      pause_->stop(download::StopMode::pause);
      // Space stays ample after the pause request, so the chunk being written can finish and the
      // pause alone stops the job.
      return 1ull << 40;
    }
    return 100;
  }

 private:
  int chunks_;
  const download::JobControl::Sender* pause_;
  // The probe's method is const, so the counter has to be mutable.
  mutable int calls_ = 0;
};

TEST_F(ZipExtraction, LargeEntryEndsWithinAChunk) {
  // Five chunks leave two more after the third, so both stops fall inside the entry and not at its
  // end.
  write_text(inputs / "big.zip", make_zip({{"big.bin", std::string(5 * chunk_size, 'g')}}));
  struct Case {
    bool pause;
    const char* code;
    std::size_t left_on_disk;
  };
  // The third chunk meets a full disk, or a pause that comes while it is written.
  for (const Case& c :
       {Case{false, "INSUFFICIENT_DISK_SPACE", 2 * chunk_size}, Case{true, "DOWNLOAD_PAUSED", 3 * chunk_size}}) {
    fs::remove_all(root);
    // Both are created anew for each case, since a stop already requested would carry over to the
    // next.
    auto [sender, control] = download::JobControl::create();
    CountingSpace space(3, c.pause ? &sender : nullptr);
    auto stopped = ExtractionContext::create(root, 1 << 30, std::move(control), space);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(code_of(extract_archive(*stopped, inputs / "big.zip", ArchiveFormat::zip, "", nullptr)), c.code);
    EXPECT_EQ(fs::file_size(root / "big.bin"), c.left_on_disk) << c.code;
    EXPECT_TRUE(stopped->files().empty()) << c.code;
  }
}

TEST_F(ZipExtraction, EndRecordMustCountTheDirectory) {
  std::string zip = make_zip({{"a.txt", "a"}, {"b.txt", "b"}});
  // Both counts of the end record claim one entry while the directory holds two.
  zip[zip.size() - 14] = 1;
  zip[zip.size() - 12] = 1;
  EXPECT_EQ(extract(zip), "INVALID_ARCHIVE");
}

// The context is deliberately not reset, so the second archive meets a path taken by the first. It
// has to be refused, and the first file must keep its content.
TEST_F(ZipExtraction, SecondArtifactMayNotRepeatAPath) {
  EXPECT_EQ(extract(make_zip({{"readme.txt", "one"}})), "");
  write_text(inputs / "b.zip", make_zip({{"readme.txt", "two"}}));
  EXPECT_EQ(extract_file(inputs / "b.zip"), "INVALID_ARCHIVE");
  EXPECT_EQ(read_text(root / "readme.txt"), "one");
}

}  // namespace
}  // namespace launcher::archive::testing
