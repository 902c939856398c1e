// Cue sheets and playlists: what a list may name, how names are joined with the list's folder, and the
// limits on nesting and size.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/install_path.hpp"
#include "emulator_test_support.hpp"
#include "emulators/launch/emulator_discs.hpp"

namespace launcher::emulator {
namespace {

using emulator_test::code_of;
using emulator_test::write_file;
namespace fs = std::filesystem;

// Builds a small installation on disk for each call and returns the error code of the check, or an
// empty string when the references are accepted.
class DiscTest : public emulator_test::TempDirTest {
 protected:
  // Writes the files into a fresh content folder, all of them known to the installation, and checks.
  std::string check(const std::map<std::string, std::string>& files, const std::string& entry,
                    std::vector<std::string> extra_known = {}) {
    // Numbering the folders from content1 upwards keeps files of an earlier call from satisfying a
    // reference in a later one within the same test.
    const fs::path content = dir / ("content" + std::to_string(++checks_));
    fs::create_directories(content);
    // Names passed in extra_known count as installed without a file being written for them, which
    // lets a test separate what is known from where a list's name leads.
    std::vector<std::string> known = std::move(extra_known);
    for (const auto& [path, bytes] : files) {
      write_file(content / path, bytes);
      known.push_back(path);
    }
    return code_of(check_disc_references(content, entry, known));
  }

  int checks_ = 0;
};

constexpr char bad[] = "INVALID_DISC_REFERENCE";

// An entry that is no list still has to be a known name inside the content folder, even though
// there are no references to follow.
TEST_F(DiscTest, EntryPointsThatAreNoLists) {
  EXPECT_EQ(check({{"game.iso", "x"}}, "game.iso"), "");
  EXPECT_EQ(check({{"game.iso", "x"}}, "other.iso"), bad);
  EXPECT_EQ(check({{"game.iso", "x"}}, "../game.iso"), bad);
}

TEST_F(DiscTest, CueSheetFileLines) {
  struct Case {
    const char* name;
    std::string sheet;
    std::string code;
  };
  // Indented TRACK and INDEX lines as they follow a FILE line in real sheets; they must neither
  // cause a refusal nor count as a FILE line.
  const std::string track = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  const Case cases[] = {
      {"quoted with a space", "FILE \"Game (Track 1).bin\" BINARY\n" + track, ""},
      {"type in lower case", "file \"Game (Track 1).bin\" binary\n", ""},
      {"closing quote right before the type", "FILE \"Game (Track 1).bin\"WAVE\n", ""},
      {"unquoted name", "REM comment\nFILE track.bin MOTOROLA\n", ""},
      {"every track type", "FILE track.bin AIFF\nFILE track.bin MP3\n", ""},
      {"letter case of the name differs", "FILE \"game (track 1).bin\" BINARY\n", bad},
      {"unquoted name with a space", "FILE Game (Track 1).bin BINARY\n", bad},
      {"no type", "FILE \"track.bin\"\n", bad},
      {"unquoted without type", "FILE track.bin\n", bad},
      {"type followed by a word", "FILE \"track.bin\" BINARY extra\n", bad},
      {"unknown type", "FILE \"track.bin\" DATA\n", bad},
      {"no closing quote", "FILE \"track.bin BINARY\n", bad},
      {"FILE alone", "FILE\n", bad},
      {"FILE and white space", "FILE   \t\n", bad},
      {"no FILE line", "REM only\n" + track, bad},
      {"a longer keyword is no FILE line", "FILES \"track.bin\" BINARY\n", bad},
      {"parent folder", "FILE \"../track.bin\" BINARY\n", bad},
      {"backslash", "FILE \"sub\\track.bin\" BINARY\n", bad},
      {"drive", "FILE \"C:/track.bin\" BINARY\n", bad},
      {"absolute", "FILE \"/track.bin\" BINARY\n", bad},
      {"byte-order marks and CR LF",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "FILE \"track.bin\" BINARY\r\n  TRACK 01 AUDIO\r\n",
       ""},
      {"last line without line feed", "FILE track.bin BINARY", ""},
      {"not UTF-8", "FILE \"track\xFF.bin\" BINARY\n", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both track files exist and are known in every case, so a refusal comes from the sheet's text
    // and not from a file that was left out.
    EXPECT_EQ(check({{"game.cue", c.sheet}, {"Game (Track 1).bin", "b"}, {"track.bin", "b"}}, "game.cue"), c.code);
  }
}

TEST_F(DiscTest, PlaylistEntries) {
  // A playlist line is a whole name, so "Disc 1.CUE" needs no quotes despite its space. Blank
  // lines and lines starting with # are passed over.
  EXPECT_EQ(check({{"game.m3u", "#EXTM3U\n\n# disc one\nDisc 1.CUE\ndisc2.chd\n"},
                   {"Disc 1.CUE", "FILE d1.bin BINARY\n"},
                   {"d1.bin", ""},
                   {"disc2.chd", ""}},
                  "game.m3u"),
            "");
  // A .bin that a cue sheet may name is refused as a direct playlist entry.
  EXPECT_EQ(check({{"game.m3u", "disc.bin\n"}, {"disc.bin", ""}}, "game.m3u"), bad);
  EXPECT_EQ(check({{"game.m3u", "#EXTM3U\n\n  \n# nothing\n"}}, "game.m3u"), bad);
  // A playlist naming itself is refused, and so is one that names the same sheet twice, as on the
  // next line, although that sheet is valid.
  EXPECT_EQ(check({{"game.m3u", "game.m3u\n"}}, "game.m3u"), bad);
  EXPECT_EQ(check({{"game.m3u", "a.cue\na.cue\n"}, {"a.cue", "FILE a.bin BINARY\n"}, {"a.bin", ""}}, "game.m3u"), bad);
  EXPECT_EQ(check({{"game.m3u", "missing.iso\n"}}, "game.m3u"), bad);
}

TEST_F(DiscTest, NamesAreJoinedWithTheListsFolder) {
  // The sheet lies in cd, so "tracks/disc.bin" means "cd/tracks/disc.bin" in the installation.
  EXPECT_EQ(check({{"cd/game.cue", "FILE \"tracks/disc.bin\" BINARY\n"}, {"cd/tracks/disc.bin", ""}}, "cd/game.cue"),
            "");
  // Known to the installation only at the top level: the sheet's name does not lead there.
  EXPECT_EQ(check({{"cd/game.cue", "FILE \"tracks/disc.bin\" BINARY\n"}}, "cd/game.cue", {"tracks/disc.bin"}), bad);
}

TEST_F(DiscTest, NestingStopsAtDepthEight) {
  // list0 names list1 ... each name one level deeper; the last list names a disc image.
  const auto chain = [](int lists) {
    // With 8 lists, l0 is at depth 0 and l7 at depth 7, which puts disc.iso at depth 8. A ninth
    // list moves the image to depth 9, one too deep.
    std::map<std::string, std::string> files;
    for (int i = 0; i < lists; ++i) {
      const bool last = i == lists - 1;
      files["l" + std::to_string(i) + ".m3u"] = last ? "disc.iso\n" : "l" + std::to_string(i + 1) + ".m3u\n";
    }
    files["disc.iso"] = "";
    return files;
  };
  EXPECT_EQ(check(chain(8), "l0.m3u"), "");  // the image arrives at depth 8
  EXPECT_EQ(check(chain(9), "l0.m3u"), bad);
}

TEST_F(DiscTest, SizeLimits) {
  const std::string line = "FILE track.bin BINARY\n";
  // Line feeds add bytes without adding references, so only the size varies between cases. The
  // size must not be below the 22 bytes of the line, or the unsigned subtraction would wrap.
  const auto padded = [&](std::size_t size) { return line + std::string(size - line.size(), '\n'); };
  // The limit for one list is inclusive: exactly max_disc_list_bytes passes and one byte more is
  // refused.
  EXPECT_EQ(check({{"a.cue", padded(max_disc_list_bytes)}, {"track.bin", ""}}, "a.cue"), "");
  EXPECT_EQ(check({{"a.cue", padded(max_disc_list_bytes + 1)}, {"track.bin", ""}}, "a.cue"), bad);

  // Seventeen sheets of 1 MiB each: within the limit one by one, over it together.
  std::map<std::string, std::string> files{{"track.bin", ""}};
  std::string playlist;
  for (int i = 0; i < 17; ++i) {
    const std::string name = "s" + std::to_string(i) + ".cue";
    files[name] = padded(max_disc_list_bytes);
    playlist += name + "\n";
  }
  files["all.m3u"] = playlist;
  EXPECT_EQ(check(files, "all.m3u"), bad);
  files.erase("s16.cue");
  // Cutting at the start of the last name leaves s0.cue to s15.cue, each still ending in its line
  // feed. The sheet's file and its playlist line go together, so no missing reference can be the
  // reason for the refusal.
  files["all.m3u"] = playlist.substr(0, playlist.rfind("s16.cue"));
  EXPECT_EQ(check(files, "all.m3u"), bad);  // 16 MiB of sheets plus the playlist itself
  files.erase("s15.cue");
  // The playlist string still holds all 17 names, so cutting at s15.cue drops s16.cue as well.
  // What remains is 15 MiB of sheets plus 110 bytes of playlist, which fits.
  files["all.m3u"] = playlist.substr(0, playlist.rfind("s15.cue"));
  EXPECT_EQ(check(files, "all.m3u"), "");
}

// The link's target is a valid sheet and both names are known, so the link itself is the only
// ground for refusal. It is reported with its own code rather than as a bad reference. The folder
// is built by hand because check writes regular files only.
TEST_F(DiscTest, ListsAreOpenedWithoutFollowingLinks) {
  const fs::path content = dir / "content";
  write_file(dir / "outside.cue", "FILE track.bin BINARY\n");
  write_file(content / "track.bin", "");
  fs::create_directories(content);
  fs::create_symlink(dir / "outside.cue", content / "game.cue");
  EXPECT_EQ(code_of(check_disc_references(content, "game.cue", {"game.cue", "track.bin"})), "UNSAFE_MANAGED_PATH");
}

// The extension comes back in lower case and without its dot. A dot in a folder name or at the
// start of the last component does not count, and an extension that is not valid UTF-8 gives an
// empty string.
TEST(FileExtension, LastDotOfTheLastComponent) {
  using install::file_extension;
  EXPECT_EQ(file_extension("cd/Game.CUE"), "cue");
  EXPECT_EQ(file_extension("a.b/c"), "");
  EXPECT_EQ(file_extension(".hidden"), "");
  EXPECT_EQ(file_extension("x/.hidden"), "");
  EXPECT_EQ(file_extension("game.tar.XZ"), "xz");
  EXPECT_EQ(file_extension("game.\xFF"), "");
}

}  // namespace
}  // namespace launcher::emulator
