// Archives made by 7-Zip's command-line program at test time, read back and compared with their sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_folder.hpp"
#include "test_support.hpp"

namespace {

using namespace fixture;
namespace fs = std::filesystem;

// Creates missing parent folders, so callers can pass nested names. The temporary stream closes at
// the end of its statement, so the file is complete before another program opens it.
void write_file(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Text, code-like data, an incompressible block, an empty file and an empty folder.
std::map<std::string, Bytes> make_tree(const fs::path& root) {
  std::map<std::string, Bytes> files;
  Bytes text;
  for (int i = 0; i < 4000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the launcher's test text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  files["docs/readme.txt"] = text;
  files["bin/game.exe"] = sample_data(150000, 21);
  Bytes noise(70000);
  // Keeps bits 13 to 20 of the product, so the data is the same on every run; i = 1 gives 187.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  files["data/noise.bin"] = noise;
  // 32-bit words whose low bytes are RISC-V JAL and AUIPC opcodes, for the RISC-V filter's paths.
  Bytes riscv(80000);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < riscv.size(); ++i) {
    // The generator steps once per byte and wraps at 32 bits. Its low bits repeat quickly, so the
    // values are taken from bit 16 upwards. The first step gives 3554416254, whose upper half
    // 54236 leaves 1 modulo 5 and picks opcode 0x17.
    x = x * 1103515245u + 12345u;
    static const std::uint8_t opcodes[] = {0xEF, 0x17, 0x97, 0x13, 0x03};
    riscv[i] = i % 4 == 0 ? opcodes[(x >> 16) % 5] : static_cast<std::uint8_t>(x >> 20);
  }
  files["bin/riscv.bin"] = riscv;
  files["data/empty.dat"] = {};
  for (const auto& [name, data] : files) write_file(root / "tree" / name, data);
  fs::create_directories(root / "tree" / "saves");
  return files;
}

TEST(SevenzRealArchives, ReadsWhat7ZipWrites) {
  // The shell returns a non-zero status when it cannot find the program, which skips the test
  // instead of failing it.
  if (std::system("7zz > /dev/null 2>&1") != 0) GTEST_SKIP() << "7zz is not installed";
  const launcher::test::TempFolder temp("sevenz-test");
  const auto files = make_tree(temp.path());
  struct Case {
    const char* what;
    const char* switches;
  } cases[] = {
      {"LZMA2 solid", "-m0=LZMA2"},
      {"LZMA", "-m0=LZMA"},
      {"LZMA2 non-solid, plain header", "-m0=LZMA2 -ms=off -mhc=off"},
      {"x86 filter then LZMA2", "-mf=BCJ -m0=LZMA2"},
      {"BCJ2", "-mf=BCJ2 -m0=LZMA"},
      {"Delta then LZMA2", "-mf=Delta:4 -m0=LZMA2"},
      {"ARM64 filter", "-mf=ARM64 -m0=LZMA2"},
      {"RISC-V filter", "-mf=RISCV -m0=LZMA2"},
      {"SPARC filter over LZMA", "-mf=SPARC -m0=LZMA"},
      {"stored", "-m0=Copy"},
  };
  for (const Case& c : cases) {
    // The archive is written beside `tree`, not in it, so no run packs an earlier archive.
    // Changing into `tree` makes the stored names relative, equal to the keys of `files`. The
    // switches stay unquoted so that the shell splits them into separate arguments.
    const fs::path out = temp.path() / (std::string(c.what) + ".7z");
    const std::string command = "cd '" + (temp.path() / "tree").string() + "' && 7zz a -bd -y " + c.switches + " '" +
                                out.string() + "' . > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << c.what;
    auto entries = extract(read_file(out));
    ASSERT_TRUE(entries) << c.what << ": " << error_text(entries);
    std::map<std::string, Bytes> seen;
    bool saw_folder = false;
    // The parent folders `docs`, `bin` and `data` may be listed as well, so folders are kept out
    // of `seen` and only `saves` is looked for.
    for (const auto& item : *entries) {
      if (item.entry.is_directory) {
        saw_folder |= item.entry.name == "saves";
        continue;
      }
      seen[item.entry.name] = item.data;
    }
    EXPECT_TRUE(saw_folder) << c.what;
    EXPECT_EQ(seen.size(), files.size()) << c.what;
    // `count` comes first because `seen[name]` would insert an empty value for a missing name,
    // which would then pass as the empty file.
    for (const auto& [name, data] : files) EXPECT_TRUE(seen.count(name) && seen[name] == data) << c.what << " " << name;
  }
}

// Writes the seed corpus of the fuzz target: small archives of each shape the reader decodes.
TEST(SevenzFuzzSeeds, Write) {
  const char* folder = std::getenv("SEVENZ_SEED_DIR");
  if (!folder) GTEST_SKIP() << "SEVENZ_SEED_DIR is not set";
  const fs::path dir(folder);
  fs::create_directories(dir);
  const Bytes a = sample_data(3000, 31);
  Layout with_folders = solid({{"d", {}, true}, {"a", a}, {"e", {}}, {"b", sample_data(500, 32)}});
  write_file(dir / "solid.7z", archive(with_folders));
  write_file(dir / "encoded.7z", archive(with_folders, true));
  Bytes zeroed = archive(with_folders);
  std::fill(zeroed.begin() + 8, zeroed.begin() + 32, 0);
  write_file(dir / "no-start-header.7z", zeroed);
  Layout layout;
  Block block;
  // Inputs and outputs are numbered across the coders in order: the BCJ2 coder has inputs 0 to 3
  // and output 0, the copy coders inputs 4 to 6 and outputs 1 to 3. Each pair names an input and
  // the output that feeds it, so the copies supply BCJ2's first three inputs.
  block.coders = {{bcj2_id, {}, 4, 1}, {copy_id}, {copy_id}, {copy_id}};
  block.bind_pairs = {{0, 1}, {1, 2}, {2, 3}};
  // These are the inputs no pair feeds, in the order of `layout.packed`. Input 3 gets the five
  // zero bytes that start BCJ2's range decoder, and input 4 gets "abcd", the four bytes of the
  // result.
  block.packed_streams = {3, 4, 5, 6};
  block.unpack_sizes = {4, 4, 0, 0};
  block.sub_sizes = {4};
  block.sub_crcs = {std::nullopt};
  layout.blocks.push_back(block);
  layout.packed = {Bytes(5, 0), {'a', 'b', 'c', 'd'}, {}, {}};
  layout.items = {{"x"}};
  write_file(dir / "bcj2.7z", archive(layout));
}

}  // namespace
