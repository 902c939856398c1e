/*
 * Checks which relative paths a package may install: plain names under the root pass, while paths
 * that leave it, are not valid UTF-8 or name something Windows reserves are refused with one fixed
 * error. Helpers build long paths so that the length limits can be tested right at their edges:
 * 1024 UTF-16 units for a path and 255 bytes for a component.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/install_path.hpp"

namespace launcher::install {
namespace {

using namespace std::string_literals;

std::string repeat(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// An ASCII path of exactly `length` characters, a "/" after every 200 letters.
std::string ascii_path(std::size_t length) {
  // Slashes fall at indexes 200, 401, 602 and so on, which keeps each component under the 255-byte
  // limit so that only the total length is tested. A length of 201 would end in a slash; 1024 ends
  // with 19 letters.
  std::string path;
  while (path.size() < length) path += path.size() % 201 == 200 ? '/' : 'a';
  return path;
}

// `count` characters split into components of at most `per_component` characters.
std::string path_of(const std::string& unit, std::size_t count, std::size_t per_component) {
  std::string path;
  while (count > 0) {
    const std::size_t now = std::min(count, per_component);
    if (!path.empty()) path += '/';
    path += repeat(unit, now);
    count -= now;
  }
  return path;
}

TEST(RelativePath, AcceptsPlainNamesInsideTheRoot) {
  // Many are near misses: COM0, COM10, CONSOLE, ACON and NULL only resemble device names, and
  // "..a" is no step to the parent.
  for (const std::string path :
       {"a", "content/game.iso", "a/b/c.txt", "a/.hidden", "..a", " leading space", "COM0.txt", "COM10", "CONSOLE.cfg",
        "ACON", "CON x.txt", "LPT", "COM", "NULL", "\u00e9.txt", "a\u0080\u009fb", "\U0001F3AE.iso"}) {
    EXPECT_TRUE(validate_relative_path(path).has_value()) << path;
  }
}

TEST(RelativePath, RefusesPathsThatLeaveTheRootOrThatWindowsWouldRefuse) {
  // "a\x7f" "b" is split because the b would be read as a further hex digit, and "a\0b"s needs the
  // suffix to keep what follows the NUL. An e followed by U+0301 is refused although the single
  // character é passes above. The last three are not valid UTF-8: a lone FF, a C3 without its
  // second byte and an encoded surrogate.
  for (const std::string& path : std::initializer_list<std::string>{"",
                                                                    "/a",
                                                                    "a/",
                                                                    "a//b",
                                                                    "./a",
                                                                    "a/../b",
                                                                    "..",
                                                                    "a/.",
                                                                    "a.",
                                                                    "a ",
                                                                    "a\\b",
                                                                    "c:file",
                                                                    "a*b",
                                                                    "a?b",
                                                                    "a|b",
                                                                    "a<b",
                                                                    "a>b",
                                                                    "a\"b",
                                                                    "a\tb",
                                                                    "a\nb",
                                                                    "a\x7f"
                                                                    "b",
                                                                    "a\0b"s,
                                                                    "//server/share",
                                                                    "e\u0301.txt",
                                                                    "\xff",
                                                                    "a\xc3",
                                                                    "\xed\xa0\x80"}) {
    EXPECT_EQ(validate_relative_path(path).error(),
              (LauncherError{"INVALID_INSTALLATION_PATH", "O pacote contém um caminho de arquivo inválido."}))
        << path;
  }
}

TEST(RelativePath, RefusesDeviceNamesInAnyCaseWithAnyExtension) {
  // The part before the first dot decides, so aux.log.txt is refused like aux, and a device name
  // in a later component counts too. The superscript digits ¹, ² and ³ are treated like ordinary
  // ones.
  for (const std::string path : {"con", "Prn.txt", "aux.log.txt", "NUL", "com1", "LPT9.log", "COM\u00b9", "lpt\u00b3.x",
                                 "dir/nul.txt", "Com\u00b2"}) {
    EXPECT_FALSE(validate_relative_path(path).has_value()) << path;
  }
}

TEST(RelativePath, CountsLengthInUtf16UnitsAndComponentsInBytes) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // Outside the BMP: 4 bytes and 2 UTF-16 units each; 441 of them in 7 components are 888 units.
  const std::string astral = path_of("\U0001F3AE", 441, 63);
  // The astral text takes 888 units; a slash and 135 letters bring it to exactly 1024, and 136
  // letters go one over. Its components are 63 * 4 = 252 bytes, so the component limit does not
  // interfere.
  const Case cases[] = {
      {ascii_path(1024), true},
      {ascii_path(1025), false},
      {astral + "/" + repeat("a", 135), true},
      {astral + "/" + repeat("a", 136), false},
      {repeat("a", 255), true},
      {repeat("a", 256), false},
      {repeat("\u00e9", 127) + "a", true},  // 255 bytes
      {repeat("\u00e9", 128), false},       // 128 characters, 256 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_relative_path(c.path).has_value(), c.accepted) << c.path.size() << " bytes";
  }
}

}  // namespace
}  // namespace launcher::install
