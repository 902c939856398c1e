/*
 * Exercises the extraction steps that turn archive entries into installed files under root. An
 * ExtractionContext carries the shared state: registered paths, byte and entry limits, the
 * free-space source, the stop control and the list of finished files. Entries are first
 * registered, which checks their paths, then written chunk by chunk from an EntryReader, with
 * links handled separately. ChunkReader stands in for a real decoder, so the tests control exactly
 * where each chunk ends. Name normalisation and the budget for header reads are tested on their
 * own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/archive/archive_internal.hpp"
#include "support/archive_fixture.hpp"

namespace launcher::archive::testing {
namespace {

struct Registration {
  std::string path;
  bool is_directory;
};

struct RegistrationCase {
  const char* name;
  // Must hold at least one entry, because the test takes the last one with back().
  std::vector<Registration> entries;
  const char* last_code;  // what the last registration gives; the ones before succeed
};

class RegisterEntry : public ArchiveTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegisterEntry, LastRegistrationGivesItsCode) {
  auto context = make_context();
  const auto& entries = GetParam().entries;
  // Registers everything but the last entry and requires success, so the expected code can belong
  // only to the last one.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    ASSERT_EQ(code_of(context.register_entry(entries[i].path, entries[i].is_directory)), "") << entries[i].path;
  }
  EXPECT_EQ(code_of(context.register_entry(entries.back().path, entries.back().is_directory)), GetParam().last_code);
  EXPECT_TRUE(fs::is_empty(root)) << "registration writes nothing";
}

// Paths are compared without regard to case and with full mapping, where ß becomes SS, so "straße"
// meets "STRASSE". Registering a/b implies the folder a: naming that folder once afterwards is
// fine, but a second time, or as a file, is refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegisterEntry,
    ::testing::Values(
        RegistrationCase{"plain", {{"a/b/c.bin", false}}, ""},
        RegistrationCase{"parent", {{"../x", false}}, "INVALID_INSTALLATION_PATH"},
        RegistrationCase{"absolute", {{"/x", false}}, "INVALID_INSTALLATION_PATH"},
        RegistrationCase{"drive", {{"C:\\x", false}}, "INVALID_INSTALLATION_PATH"},
        RegistrationCase{"climbing", {{"a/../../x", false}}, "INVALID_INSTALLATION_PATH"},
        RegistrationCase{"folders differ in case", {{"Data/a.bin", false}, {"data/b.bin", false}}, "INVALID_ARCHIVE"},
        RegistrationCase{"files differ in case", {{"readme.txt", false}, {"README.TXT", false}}, "INVALID_ARCHIVE"},
        RegistrationCase{"full case mapping", {{"straße", false}, {"STRASSE", false}}, "INVALID_ARCHIVE"},
        RegistrationCase{"file as parent", {{"a", false}, {"a/b", false}}, "INVALID_ARCHIVE"},
        RegistrationCase{"folder after its content", {{"a/b", false}, {"a", true}}, ""},
        RegistrationCase{"file where a folder is implied", {{"a/b", false}, {"a", false}}, "INVALID_ARCHIVE"},
        RegistrationCase{"folder twice", {{"a", true}, {"a", true}}, "INVALID_ARCHIVE"},
        RegistrationCase{"file twice", {{"a/b", false}, {"a/b", false}}, "INVALID_ARCHIVE"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "file as parent"
      // becomes "file_as_parent". The cast matters because isalnum is undefined for negative char
      // values.
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ArchiveTest, EntryLimitCountsEveryRegistration) {
  for (const std::uint64_t limit : {default_entry_limit, package_entry_limit}) {
    fs::remove_all(root);
    auto context = make_context();
    // Set before the first registration. Exactly limit entries succeed and the next one fails.
    context.entry_limit = limit;
    for (std::uint64_t i = 0; i < limit; ++i) {
      ASSERT_EQ(code_of(context.register_entry("f" + std::to_string(i), false)), "") << i;
    }
    EXPECT_EQ(code_of(context.register_entry("one-more", false)), "ARCHIVE_LIMIT_EXCEEDED");
  }
}

TEST_F(ArchiveTest, DistinctPathsAreBoundedWhateverTheEntryLimit) {
  auto context = make_context();
  // Far above the number of paths used here, so the failure below must come from the separate
  // bound on distinct paths: the folder d plus 19,999 files makes 20,000.
  context.entry_limit = 1u << 30;
  // One folder plus 19,999 files fill the map; the next new path does not fit.
  for (int i = 0; i < 19999; ++i) ASSERT_EQ(code_of(context.register_entry("d/" + std::to_string(i), false)), "");
  EXPECT_EQ(code_of(context.register_entry("d/last", false)), "ARCHIVE_LIMIT_EXCEEDED");
  EXPECT_EQ(code_of(context.register_entry("d", true)), "") << "a known path still registers";
}

TEST_F(ArchiveTest, RootMustBeARealFolder) {
  fs::create_directories(scratch / "elsewhere");
  fs::create_directory_symlink(scratch / "elsewhere", root);
  // Root is already a link when the context is created, and creation itself fails, before an entry
  // is seen.
  auto context = ExtractionContext::create(root, 100, download::JobControl::unstoppable(), plenty);
  EXPECT_EQ(code_of(context), "UNSAFE_MANAGED_PATH");
}

// Hands out fixed chunks; can ask the job to stop after the first one.
class ChunkReader final : public EntryReader {
 public:
  ChunkReader(std::vector<std::string> chunks, const download::JobControl::Sender* stopper = nullptr)
      : chunks_(std::move(chunks)), stopper_(stopper) {}
  // Returns one chunk per call and 0 at the end. A chunk is copied whole, so it must fit the
  // caller's buffer.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (next_ == chunks_.size()) return 0;
    // The stop is sent while the second chunk is being fetched. That chunk is still returned,
    // which lets a test see whether the writer drops it.
    if (next_ == 1 && stopper_ != nullptr) stopper_->stop(download::StopMode::pause);
    const std::string& chunk = chunks_[next_++];
    std::copy(chunk.begin(), chunk.end(), out.begin());
    return chunk.size();
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  // Not owned: the sender must outlive the reader. Null means that no stop is sent.
  const download::JobControl::Sender* stopper_;
};

TEST_F(ArchiveTest, EntriesStayInTheDestinationWhenItsPathBecomesALink) {
  auto context = make_context();
  ChunkReader first({"first"});
  ASSERT_EQ(code_of(write_entry(context, "a.bin", std::nullopt, first)), "");
  // Between two entries the destination moves aside and a link to a folder elsewhere takes its name.
  const fs::path outside = inputs / "outside";
  fs::create_directories(outside);
  // From here the path of root no longer leads to the folder the context was created with. The
  // second entry, and the new folder dir it needs, must still land in the moved folder.
  fs::rename(root, root.string() + ".moved");
  fs::create_directory_symlink(outside, root);
  ChunkReader second({"second"});
  ASSERT_EQ(code_of(write_entry(context, "dir/b.bin", std::nullopt, second)), "");
  ASSERT_EQ(code_of(create_links(context, {})), "");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_text(root.string() + ".moved/dir/b.bin"), "second");
  // Removes the link, not its target. It has to go first, since the folder cannot be renamed onto
  // a name the link still holds.
  fs::remove(root);
  fs::rename(root.string() + ".moved", root);
}

struct WriteCase {
  const char* name;
  // Empty when the archive does not state a size, so the limits can then be applied only as data
  // arrives.
  std::optional<std::uint64_t> declared;
  std::uint64_t max_bytes;
  std::uint64_t free_bytes;
  const char* code;
  const char* left_on_disk;  // nullptr: no file created
};

class WriteEntry : public ArchiveTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteEntry, ChunksAreCheckedBeforeTheyAreWritten) {
  const auto& param = GetParam();
  FixedSpace space(param.free_bytes);
  auto context = make_context(param.max_bytes, space);
  // Two chunks of 6 and 5 bytes, 11 in total; the limits in the cases below are chosen around
  // these sums.
  ChunkReader reader({"hello ", "world"});
  auto written = write_entry(context, "dir/file.bin", param.declared, reader);
  EXPECT_EQ(code_of(written), param.code);
  if (param.left_on_disk == nullptr) {
    EXPECT_FALSE(fs::exists(root / "dir/file.bin"));
  } else {
    EXPECT_EQ(read_text(root / "dir/file.bin"), param.left_on_disk);
  }
  // A file is listed, with its size and hash, only after a complete write. A failed entry may
  // leave part of its data on disk but never appears in files().
  if (written) {
    ASSERT_EQ(context.files().size(), 1u);
    EXPECT_EQ(context.files()[0], (InstalledFile{"dir/file.bin", 11, sha256_of("hello world")}));
  } else {
    EXPECT_TRUE(context.files().empty());
  }
}

// A declared 11 over a budget of 10 fails before the file is created. Without a declared size, 6
// bytes are written and then 6 + 5 = 11 exceeds 10; a declared 8 is passed the same way. A
// declared 12 shows as short only at the end, with 11 bytes on disk. With 5 bytes free the first
// chunk of 6 is refused, leaving an empty file.
INSTANTIATE_TEST_SUITE_P(
    Limits, WriteEntry,
    ::testing::Values(WriteCase{"exact", 11, 100, 100, "", "hello world"},
                      WriteCase{"size_unknown", std::nullopt, 100, 100, "", "hello world"},
                      WriteCase{"declared_over_budget", 11, 10, 100, "ARCHIVE_LIMIT_EXCEEDED", nullptr},
                      WriteCase{"data_over_budget", std::nullopt, 10, 100, "ARCHIVE_LIMIT_EXCEEDED", "hello "},
                      WriteCase{"data_past_declared", 8, 100, 100, "ARCHIVE_LIMIT_EXCEEDED", "hello "},
                      WriteCase{"data_short_of_declared", 12, 100, 100, "INVALID_ARCHIVE", "hello world"},
                      WriteCase{"disk_fills", std::nullopt, 100, 5, "INSUFFICIENT_DISK_SPACE", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArchiveTest, FailingSpaceQueryIsAFileSystemError) {
  // The query itself fails here, which must not be reported as a full disk.
  FixedSpace broken(0, true);
  auto context = make_context(100, broken);
  ChunkReader reader({"data"});
  EXPECT_EQ(code_of(write_entry(context, "f", 4, reader)), "FILESYSTEM_ERROR");
}

TEST_F(ArchiveTest, ExistingFileIsNotOverwritten) {
  // Written before the entry so that the name is taken; the failed write must leave the old
  // content alone.
  write_text(root / "f", "mine");
  auto context = make_context();
  ChunkReader reader({"data"});
  EXPECT_EQ(code_of(write_entry(context, "f", 4, reader)), "FILESYSTEM_ERROR");
  EXPECT_EQ(read_text(root / "f"), "mine");
}

TEST_F(ArchiveTest, PauseEndsTheEntryWithinOneChunk) {
  auto [sender, control] = download::JobControl::create();
  // The control moves into the context while the sender stays here, so the reader can still stop
  // the job.
  auto context = make_context(100, plenty, std::move(control));
  ChunkReader reader({"first ", "second"}, &sender);
  EXPECT_EQ(code_of(write_entry(context, "f", std::nullopt, reader)), "DOWNLOAD_PAUSED");
  EXPECT_EQ(read_text(root / "f"), "first ") << "the chunk read when the stop came is not written";
  // The stop stays in force after the interrupted entry, so later registrations fail as well.
  EXPECT_EQ(code_of(context.register_entry("g", false)), "DOWNLOAD_PAUSED");
}

TEST_F(ArchiveTest, EntryWriterKeepsItsFirstFailure) {
  // A budget of 8 takes the first 5 bytes but not the second, since 5 + 5 = 10.
  auto context = make_context(8);
  auto file = managed_path::create_new_file(root, "pushed");
  ASSERT_TRUE(file);
  EntryWriter writer(context, std::move(*file), std::nullopt);
  const std::string chunk = "12345";
  EXPECT_TRUE(writer.write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())));
  EXPECT_FALSE(writer.write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())));
  ASSERT_TRUE(writer.error());
  EXPECT_EQ(writer.error()->code, "ARCHIVE_LIMIT_EXCEEDED");
  // finish must repeat the stored failure, or a truncated file would count as complete. The
  // refused chunk is not counted, so the total stays at 5.
  EXPECT_EQ(code_of(writer.finish("pushed")), "ARCHIVE_LIMIT_EXCEEDED");
  EXPECT_EQ(context.bytes_written(), 5u);
}

TEST_F(ArchiveTest, RawArtifactBecomesOneFileNamedAfterIt) {
  write_text(inputs / "download.part", "cartridge bytes");
  auto context = make_context();
  // The output takes the name passed in, not that of the downloaded file, and its bytes are copied
  // unchanged.
  ASSERT_EQ(code_of(extract_archive(context, inputs / "download.part", ArchiveFormat::raw, "Game (USA).nes", nullptr)),
            "");
  // into_files consumes the context, so this must be the last use of it.
  EXPECT_EQ(std::move(context).into_files(),
            (std::vector<InstalledFile>{{"Game (USA).nes", 15, sha256_of("cartridge bytes")}}));
  EXPECT_EQ(read_text(root / "Game (USA).nes"), "cartridge bytes");
}

TEST_F(ArchiveTest, ArchiveBehindALinkIsRefused) {
  write_text(inputs / "real.bin", "x");
  // The link points to a regular file in the same folder, so it is the link that is refused, not
  // where it leads.
  fs::create_symlink(inputs / "real.bin", inputs / "link.bin");
  auto context = make_context();
  EXPECT_EQ(code_of(extract_archive(context, inputs / "link.bin", ArchiveFormat::raw, "x.bin", nullptr)),
            "UNSAFE_MANAGED_PATH");
}

TEST_F(ArchiveTest, DeclaredLinksAreNeverCreated) {
  auto context = make_context();
  EXPECT_EQ(code_of(create_links(context, {})), "");
  // The link's path is checked and its folder created before the link is refused. That is why lib
  // exists afterwards, and why "../out" gives a path error instead.
  EXPECT_EQ(code_of(create_links(context, {{"lib/libcore.so", "libcore.so.1"}})), "UNSUPPORTED_ARCHIVE");
  EXPECT_TRUE(fs::is_directory(root / "lib")) << "the link's folder comes first";
  EXPECT_FALSE(fs::exists(root / "lib/libcore.so"));
  EXPECT_EQ(code_of(create_links(context, {{"../out", "x"}})), "INVALID_INSTALLATION_PATH");
}

TEST(ArchiveNames, BackslashesBecomeSlashes) {
  EXPECT_EQ(normalize_entry_name("bin\\x64\\emu.exe"), "bin/x64/emu.exe");
  EXPECT_EQ(normalize_entry_name("plain/name"), "plain/name");
}

TEST(ArchiveBudget, ReadsAreChargedUntilUnlimited) {
  ReadBudget budget;
  // grant caps a request at what is left but uses nothing up; charge does that. So after this
  // grant the full budget remains, and charging all but 10 makes the next request for 100 yield
  // 10.
  EXPECT_EQ(budget.grant(1ull << 30), header_read_budget);
  budget.charge(header_read_budget - 10);
  EXPECT_EQ(budget.grant(100), 10u);
  budget.charge(10);
  EXPECT_EQ(budget.grant(1), 0u);
  // After this, charges no longer reduce what is granted, even ones far beyond the budget.
  budget.unlimit();
  budget.charge(1ull << 40);
  EXPECT_EQ(budget.grant(1ull << 40), 1ull << 40);
}

}  // namespace
}  // namespace launcher::archive::testing
