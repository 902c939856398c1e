// A file that cannot be flushed to the disk fails the extraction, even though the flushes finish in
// the background while later entries are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/archive/archive_internal.hpp"
#include "support/archive_fixture.hpp"

namespace launcher::archive::testing {
namespace {

// The names whose flush fails; read by the flushing threads, set before the extraction starts them.
std::vector<std::string> failing_names;

// Linux shows each open descriptor as a link under /proc/self/fd, and following it gives the path
// behind the number. Only the last path component is compared, so files of the same name in two
// folders would both fail. A listed name returns false without a flush; another name returns what
// flush_to_disk reports.
bool flush_failing_named(int fd) {
  const auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
  return std::ranges::find(failing_names, name) == failing_names.end() && flush_to_disk(fd);
}

std::vector<std::string> paths_of(const std::vector<InstalledFile>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  return paths;
}

// Counting from 1000 keeps the numbers four digits wide: 200 names run from "f1000.bin" to
// "f1199.bin", so their alphabetical order is also their numeric order.
std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("f" + std::to_string(1000 + i) + ".bin");
  return names;
}

struct FlushCase {
  std::string name;
  std::vector<std::string> entries;  // in archive order, each holding 100 bytes
  std::vector<std::string> failing;
  std::uint64_t max_bytes;
  std::string code;
  std::vector<std::string> recorded;  // the context's file list afterwards
};

class FlushFailure : public ArchiveTest {
 protected:
  // The list is a global and outlives the fixture, so a name left in it would make a later test's
  // flush fail.
  void TearDown() override {
    failing_names.clear();
    ArchiveTest::TearDown();
  }

  // The flush hook receives a bare descriptor, so the names reach it through the global, which has
  // to be filled before an extraction runs.
  ExtractionContext failing_context(const std::vector<std::string>& failing, std::uint64_t max_bytes = 1ull << 40) {
    failing_names = failing;
    auto context = make_context(max_bytes);
    context.flush_file = flush_failing_named;
    return context;
  }
};

TEST_F(FlushFailure, FailsTheArchiveAndEndsTheListBeforeThatFile) {
  const auto many = numbered(200);  // more than the files the extraction keeps open
  // In each failing case the recorded list is what precedes the first failing entry. In the third
  // case three entries of 100 bytes pass the limit of 250 at "c.bin", yet the expected code is
  // that of the flush of "a.bin", the earlier entry.
  const std::vector<FlushCase> cases = {
      {"middle file", {"a.bin", "b.bin", "c.bin"}, {"b.bin"}, 1ull << 40, "FILESYSTEM_ERROR", {"a.bin"}},
      {"every file", {"a.bin", "b.bin", "c.bin"}, {"a.bin", "b.bin", "c.bin"}, 1ull << 40, "FILESYSTEM_ERROR", {}},
      {"before a later limit", {"a.bin", "b.bin", "c.bin"}, {"a.bin"}, 250, "FILESYSTEM_ERROR", {}},
      {"early in a long archive", many, {many[1]}, 1ull << 40, "FILESYSTEM_ERROR", {many[0]}},
      {"none", {"a.bin", "b.bin"}, {}, 1ull << 40, "", {"a.bin", "b.bin"}},
  };
  for (const auto& c : cases) {
    // The zip tool adds to an archive that already exists, so a leftover a.zip would carry entries
    // from the case before.
    fs::remove_all(inputs);
    fs::remove_all(root);
    std::string command = "zip -q -0 ../a.zip";
    for (const auto& entry : c.entries) {
      write_text(inputs / "src" / entry, std::string(100, 'x'));
      command += " " + entry;
    }
    run_in(inputs / "src", command);
    auto context = failing_context(c.failing, c.max_bytes);
    const auto done = extract_archive(context, inputs / "a.zip", ArchiveFormat::zip, "", nullptr);
    EXPECT_EQ(code_of(done), c.code) << c.name;
    EXPECT_EQ(paths_of(context.files()), c.recorded) << c.name;
  }
}

// The second file flushes normally, yet the list must be empty, because it ends before the first
// failed file.
TEST_F(FlushFailure, FailsATarXzPackage) {
  write_text(inputs / "pkg" / "a.bin", "first");
  write_text(inputs / "pkg" / "b.bin", "second");
  run_in(inputs, "tar -cf pkg.tar pkg/a.bin pkg/b.bin && xz -f pkg.tar");
  auto context = failing_context({"a.bin"});
  EXPECT_EQ(code_of(extract_tar_xz(context, inputs / "pkg.tar.xz")), "FILESYSTEM_ERROR");
  EXPECT_TRUE(context.files().empty());
}

// Calls write_entry directly, with no archive around it, so the failed flush has to show in the
// result of this one call.
TEST_F(FlushFailure, FailsAnEntryWrittenOutsideAnExtraction) {
  struct OneChunk final : EntryReader {
    bool done = false;
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      // The exchange returns the old flag and sets it: the first read delivers one byte, matching
      // the size of 1 passed below, and the next read returns 0 for the end of the data.
      if (std::exchange(done, true)) return 0;
      out[0] = 'x';
      return 1;
    }
  } reader;
  auto context = failing_context({"solo.bin"});
  EXPECT_EQ(code_of(write_entry(context, "solo.bin", 1, reader)), "FILESYSTEM_ERROR");
  EXPECT_TRUE(context.files().empty());
}

}  // namespace
}  // namespace launcher::archive::testing
