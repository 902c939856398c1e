/*
 * Checks the embedded package list and the lookups built on it. Expected tables mirror the list
 * column by column, and the raw text is checked for line endings and key order. Selection turns a
 * profile and a computer into the packages to install, while find_package looks up one exact id.
 * Tests of bad or empty lists swap in their own text through ScopedPackageList, whose effect ends
 * with its scope, so they copy what they need from the embedded list first.
 */
#include "emulators/packages/emulator_install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "emulator_test_support.hpp"
#include "emulators/packages/emulator_install_internal.hpp"

namespace launcher::emulator_install {
namespace {

using emulator_test::code_of;
constexpr auto macArm64 = PackageTarget::macArm64;
constexpr auto macX64 = PackageTarget::macX64;
constexpr auto windowsX64 = PackageTarget::windowsX64;

// The order matters: a core's position here is its position within each target's block of eight.
const std::vector<std::string> core_names = {"fceumm", "snes9x", "mupen64plus_next", "gambatte",
                                             "mgba",   "gw",     "mednafen_vb",      "pcsx_rearmed"};

// Expected columns of one emulator entry. `links` is only the number of links; their targets are
// checked for some frameworks in a separate test.
struct EmulatorRow {
  std::string id, name, version;
  std::vector<PackageTarget> targets;
  std::string format;
  std::uint64_t max_expanded_bytes;
  std::string entrypoint;
  std::optional<std::string> bundle_root;
  std::size_t links;
};

// These packages list both Mac architectures; entries for a single one spell out their target
// instead.
const std::vector<PackageTarget> mac = {macArm64, macX64};
const std::vector<PackageTarget> windows = {windowsX64};
// Must stay above emulator_rows, which uses it while being initialised; globals in one source file
// are initialised in order.
const std::string rpcs3_version = "0.0.42-20076-1707d7fc";

// Rows stand in list order, because the test pairs row i with entry 24 + i. An empty `{}` means
// the entry has no bundle root.
const std::vector<EmulatorRow> emulator_rows = {
    {"ppsspp-mac-1.20.4", "PPSSPP", "1.20.4", mac, "zip", 268435456, "PPSSPPSDL.app/Contents/MacOS/PPSSPPSDL", {}, 4},
    {"ppsspp-windows-1.20.4", "PPSSPP", "1.20.4", windows, "zip", 268435456, "PPSSPPWindows64.exe", {}, 0},
    {"retroarch-mac-1.22.2", "RetroArch", "1.22.2", mac, "dmg", 536870912, "RetroArch.app/Contents/MacOS/RetroArch",
     "RetroArch.app", 6},
    {"retroarch-windows-1.22.2",
     "RetroArch",
     "1.22.2",
     windows,
     "7z",
     1073741824,
     "RetroArch-Win64/retroarch.exe",
     {},
     0},
    {"melonds-mac-1.1", "melonDS", "1.1", mac, "zip", 63963136, "melonDS.app/Contents/MacOS/melonDS", "melonDS.app", 0},
    {"melonds-windows-1.1", "melonDS", "1.1", windows, "zip", 45088768, "melonDS.exe", {}, 0},
    {"azahar-mac-2126.1.2", "Azahar", "2126.1.2", mac, "zip", 278921216,
     "azahar-macos-universal-2126.1.2/Azahar.app/Contents/MacOS/azahar", "azahar-macos-universal-2126.1.2/Azahar.app",
     0},
    {"azahar-windows-2126.1.2",
     "Azahar",
     "2126.1.2",
     windows,
     "zip",
     106954752,
     "azahar-windows-msvc-2126.1.2/azahar.exe",
     {},
     0},
    {"pcsx2-macx64-2.8.2",
     "PCSX2",
     "2.8.2",
     {macX64},
     "tar.xz",
     116391936,
     "PCSX2-v2.8.2.app/Contents/MacOS/PCSX2",
     "PCSX2-v2.8.2.app",
     0},
    {"pcsx2-windows-2.8.2", "PCSX2", "2.8.2", windows, "7z", 120586240, "pcsx2-qt.exe", {}, 0},
    {"cemu-macx64-2.6", "Cemu", "2.6", {macX64}, "dmg", 79691776, "Cemu.app/Contents/MacOS/Cemu", "Cemu.app", 0},
    {"cemu-windows-2.6", "Cemu", "2.6", windows, "zip", 54525952, "Cemu_2.6/Cemu.exe", {}, 0},
    {"rpcs3-macarm64-" + rpcs3_version,
     "RPCS3",
     rpcs3_version,
     {macArm64},
     "7z",
     142606336,
     "RPCS3.app/Contents/MacOS/rpcs3",
     "RPCS3.app",
     30},
    {"dolphin-windows-2609", "Dolphin", "2609", windows, "7z", 76546048, "Dolphin-x64/Dolphin.exe", {}, 0},
    {"dolphin-mac-2609", "Dolphin", "2609", mac, "dmg", 119537664, "Dolphin.app/Contents/MacOS/Dolphin", "Dolphin.app",
     9},
    {"eden-macarm64-0.2.1",
     "Eden",
     "0.2.1",
     {macArm64},
     "dmg",
     67108864,
     "eden.app/Contents/MacOS/eden",
     "eden.app",
     0},
    {"eden-windows-0.2.1", "Eden", "0.2.1", windows, "zip", 88080384, "eden.exe", {}, 0},
    {"rpcs3-windows-" + rpcs3_version, "RPCS3", rpcs3_version, windows, "7z", 160432128, "rpcs3.exe", {}, 0},
    {"rpcs3-macx64-" + rpcs3_version,
     "RPCS3",
     rpcs3_version,
     {macX64},
     "7z",
     153092096,
     "RPCS3.app/Contents/MacOS/rpcs3",
     "RPCS3.app",
     30},
};

TEST(PackageListTest, EmbeddedListHoldsEveryReviewedColumn) {
  const auto entries = load_package_manifest();
  ASSERT_TRUE(entries.has_value());
  // 24 cores and 19 emulators. It is an ASSERT because the loops below index the list directly and
  // would run past the end of a shorter one.
  ASSERT_EQ(entries->size(), 43u);

  // The 24 cores: eight per target, in the order macArm64, macX64, windowsX64.
  const std::vector<std::pair<PackageTarget, std::string>> core_targets = {
      {macArm64, "macarm64"}, {macX64, "macx64"}, {windowsX64, "windowsx64"}};
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t c = 0; c < core_names.size(); ++c) {
      // For example, t = 2 and c = 6 give index 22, the Windows entry of mednafen_vb.
      const EmulatorPackage& entry = (*entries)[t * 8 + c];
      const std::string& core = core_names[c];
      // The one core entry taken from a stable release, so its id ends in "-1.22.2" and its
      // version reads "stable-1.22.2" where the other 23 carry the buildbot date.
      const bool stable = t == 2 && core == "mednafen_vb";
      SCOPED_TRACE(entry.id);
      EXPECT_EQ(entry.id, core + "-" + core_targets[t].second + (stable ? "-1.22.2" : "-20261011"));
      EXPECT_EQ(entry.name, core);
      EXPECT_EQ(entry.version, stable ? "stable-1.22.2" : "buildbot-2026-10-11");
      EXPECT_EQ(entry.targets, std::vector{core_targets[t].first});
      EXPECT_EQ(entry.format, "zip");
      EXPECT_EQ(entry.max_expanded_bytes, 134217728u);
      EXPECT_EQ(entry.entrypoint, core + (t == 2 ? "_libretro.dll" : "_libretro.dylib"));
      EXPECT_TRUE(entry.binary_sha256.has_value());
      EXPECT_EQ(entry.bundle_root, std::nullopt);
      EXPECT_TRUE(entry.links.empty());
    }
  }
  // Row 0 is entry 24 and the last row, 18, is entry 42.
  for (std::size_t i = 0; i < emulator_rows.size(); ++i) {
    const EmulatorPackage& entry = (*entries)[24 + i];
    const EmulatorRow& row = emulator_rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entry.id, row.id);
    EXPECT_EQ(entry.name, row.name);
    EXPECT_EQ(entry.version, row.version);
    EXPECT_EQ(entry.targets, row.targets);
    EXPECT_EQ(entry.format, row.format);
    EXPECT_EQ(entry.max_expanded_bytes, row.max_expanded_bytes);
    EXPECT_EQ(entry.entrypoint, row.entrypoint);
    EXPECT_EQ(entry.bundle_root, row.bundle_root);
    EXPECT_EQ(entry.links.size(), row.links);
    // Only RetroArch for Windows lists no digest for its executable. Preparation then has just the
    // architecture to check.
    EXPECT_EQ(entry.binary_sha256.has_value(), row.id != "retroarch-windows-1.22.2");
  }
  // Our values match no real archive: a download of the placeholder list can never be unpacked.
  for (const EmulatorPackage& entry : *entries) {
    EXPECT_EQ(entry.sha256, std::string(64, '0'));
    EXPECT_TRUE(entry.url.starts_with("https://")) << entry.id;
  }
}

TEST(PackageListTest, FrameworkLinksPointAtTheirVersions) {
  const auto retroarch = find_package("retroarch-mac-1.22.2", macX64);
  ASSERT_TRUE(retroarch.has_value());
  const std::string molten = "RetroArch.app/Contents/Frameworks/MoltenVK.framework/";
  // A link's target is relative to the folder holding the link, so "A" here means "Versions/A".
  EXPECT_EQ(retroarch->links.at(molten + "Versions/Current"), "A");
  EXPECT_EQ(retroarch->links.at(molten + "MoltenVK"), "Versions/Current/MoltenVK");
  const auto ppsspp = find_package("ppsspp-mac-1.20.4", macX64);
  ASSERT_TRUE(ppsspp.has_value());
  EXPECT_EQ(ppsspp->links.at("PPSSPPSDL.app/Contents/Frameworks/SDL2.framework/Headers"), "Versions/Current/Headers");
  const auto dolphin = find_package("dolphin-mac-2609", macX64);
  ASSERT_TRUE(dolphin.has_value());
  // Dolphin's link names version A directly, without going through "Versions/Current".
  EXPECT_EQ(dolphin->links.at("Dolphin.app/Contents/Frameworks/QtGui.framework/QtGui"), "Versions/A/QtGui");
  const auto rpcs3 = find_package("rpcs3-macarm64-" + rpcs3_version, macArm64);
  ASSERT_TRUE(rpcs3.has_value());
  // Ten frameworks with three links each account for the 30 links in the RPCS3 rows.
  for (const char* qt : {"QtConcurrent", "QtCore", "QtDBus", "QtGui", "QtMultimedia", "QtMultimediaWidgets",
                         "QtNetwork", "QtSvg", "QtSvgWidgets", "QtWidgets"}) {
    const std::string framework = "RPCS3.app/Contents/Frameworks/" + std::string(qt) + ".framework/";
    EXPECT_EQ(rpcs3->links.at(framework + "Versions/Current"), "A");
    EXPECT_EQ(rpcs3->links.at(framework + qt), "Versions/Current/" + std::string(qt));
    EXPECT_EQ(rpcs3->links.at(framework + "Resources"), "Versions/Current/Resources");
  }
}

// Works on the raw text, since parsing would hide line endings, spacing and key order.
TEST(PackageListTest, EmbeddedTextKeepsTheReviewedForm) {
  const std::string_view text = embedded_package_list;
  EXPECT_TRUE(text.starts_with("[\r\n  {\r\n    \"id\": "));
  EXPECT_TRUE(text.ends_with("\r\n  }\r\n]\r\n"));
  // Visits every line feed and requires a carriage return right before it.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    ASSERT_EQ(text[at - 1], '\r') << "bare LF at byte " << at;
  }
  EXPECT_NE(text.find("\r\n    \"targets\": [\"macArm64\", \"macX64\"],\r\n    \"url\": "), std::string_view::npos);
  // Sixteen keys per entry, in the record's order.
  const std::vector<std::string> keys = {"id",           "name",       "version", "targets",          "url",
                                         "format",       "sizeBytes",  "sha256",  "maxExpandedBytes", "entrypoint",
                                         "binarySha256", "bundleRoot", "links",   "license",          "source",
                                         "observedAt"};
  std::size_t at = 0;
  for (int entry = 0; entry < 43; ++entry) {
    for (const std::string& key : keys) {
      // The line break and four spaces limit the match to keys of the entry itself, not deeper
      // ones or values.
      const std::size_t found = text.find("\r\n    \"" + key + "\": ", at);
      ASSERT_NE(found, std::string_view::npos) << entry << " " << key;
      // The search only moves forward, so keys must appear in this order. A missing key makes it
      // run on into the next entry, which leaves too few matches by the 43rd.
      at = found + 1;
    }
  }
}

// A list of our own, written compactly: the seam takes any text.
std::string list_text(std::vector<EmulatorPackage> entries) { return json::write(entries).value(); }

TEST(PackageListTest, AnUndeclaredKeyOrARepeatedIdRefusesEveryOperation) {
  const auto entries = load_package_manifest().value();
  std::string undeclared_key = list_text(entries);
  // The key is inserted before the first "observedAt", so the text remains valid JSON and only the
  // unknown key can be the reason for refusal.
  undeclared_key.replace(undeclared_key.find("\"observedAt\""), 0, "\"reviewer\":\"x\",");
  auto repeated = entries;
  // The copy gets another version, leaving the id as the only thing that repeats.
  repeated.push_back(*find_package("ppsspp-windows-1.20.4", windowsX64));
  repeated.back().version = "1.20.5";
  for (const std::string& text : {undeclared_key, list_text(repeated)}) {
    // Lives for one pass, so each bad text is withdrawn before the next is set. Loading, selecting
    // and finding must all fail alike: one bad entry makes the whole list unusable, even for ids
    // that are fine.
    testing::ScopedPackageList list(text);
    EXPECT_EQ(code_of(load_package_manifest()), codes::INVALID_DATA);
    EXPECT_EQ(load_package_manifest().error().message, "Os dados do catálogo não têm o formato esperado.");
    EXPECT_EQ(code_of(select_profile_packages("psp", windowsX64)), codes::INVALID_DATA);
    EXPECT_EQ(code_of(find_package("ppsspp-windows-1.20.4", windowsX64)), codes::INVALID_DATA);
  }
}

TEST(PackageListTest, TwoEntriesOfOneNameVersionAndTargetAreNotChosenBetween) {
  auto entries = load_package_manifest().value();
  EmulatorPackage twin = *find_package("ppsspp-windows-1.20.4", windowsX64);
  // A new id lets the list load, so the refusal comes from selection. Name, version and target now
  // match two entries, and neither the first nor the last is picked.
  twin.id = "ppsspp-windows-1.20.4-twin";
  entries.push_back(twin);
  testing::ScopedPackageList list(list_text(entries));
  const auto selected = select_profile_packages("psp", windowsX64);
  ASSERT_EQ(code_of(selected), codes::PACKAGE_UNAVAILABLE);
  EXPECT_EQ(selected.error().message, "Não há um pacote único revisado para este perfil e computador.");
}

struct SelectionCase {
  PackageTarget target;
  std::string profile;
  std::vector<std::string> ids;  // empty: refused
};

TEST(PackageListTest, SelectionPicksTheProfilesPackagesForTheComputer) {
  // A console run through RetroArch yields two packages, the application first and then its core.
  // On macArm64 an x64 package serves when the list has no other, as with PCSX2 and Cemu, but ps3
  // gets the arm64 build although an x64 one exists. Switch is refused on macX64 because Eden's
  // Mac entry is for arm64 only.
  const std::vector<SelectionCase> cases = {
      {windowsX64, "psp", {"ppsspp-windows-1.20.4"}},
      {windowsX64, "nes", {"retroarch-windows-1.22.2", "fceumm-windowsx64-20261011"}},
      {windowsX64, "virtualboy", {"retroarch-windows-1.22.2", "mednafen_vb-windowsx64-1.22.2"}},
      {macArm64, "ps2", {"pcsx2-macx64-2.8.2"}},
      {macArm64, "wiiu", {"cemu-macx64-2.6"}},
      {macArm64, "snes", {"retroarch-mac-1.22.2", "snes9x-macarm64-20261011"}},
      {macArm64, "ps3", {"rpcs3-macarm64-" + rpcs3_version}},
      {macX64, "switch", {}},
      {PackageTarget::unsupported, "psp", {}},
      {PackageTarget::unsupported, "nes", {}},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.profile);
    const auto selected = select_profile_packages(c.profile, c.target);
    if (c.ids.empty()) {
      EXPECT_EQ(code_of(selected), codes::PACKAGE_UNAVAILABLE);
      // A refused selection has no packages, so the id comparison must be skipped.
      continue;
    }
    ASSERT_TRUE(selected.has_value()) << selected.error().code;
    std::vector<std::string> ids;
    for (const EmulatorPackage& package : *selected) ids.push_back(package.id);
    EXPECT_EQ(ids, c.ids);
  }
  // A profile the application does not know has its own code, distinct from a known profile
  // without a package for this computer.
  EXPECT_EQ(code_of(select_profile_packages("dreamcast", windowsX64)), codes::PROFILE_UNAVAILABLE);
}

TEST(PackageListTest, FindChecksTheIdExactlyAndTheComputer) {
  struct Case {
    std::string id;
    PackageTarget target;
    std::string code;
  };
  // An arm64 Mac accepts an x64 package, but an x64 Mac does not accept an arm64 one. An id in the
  // list for the wrong computer is an architecture error. An empty id, or one differing only in
  // letter case, is unknown.
  const std::vector<Case> cases = {
      {"pcsx2-macx64-2.8.2", macArm64, ""},
      {"ppsspp-windows-1.20.4", windowsX64, ""},
      {"ppsspp-mac-1.20.4", windowsX64, codes::EMULATOR_ARCHITECTURE},
      {"eden-macarm64-0.2.1", macX64, codes::EMULATOR_ARCHITECTURE},
      {"ppsspp-windows-1.20.4", PackageTarget::unsupported, codes::EMULATOR_ARCHITECTURE},
      {"fceumm-macarm64-20261011", PackageTarget::unsupported, codes::EMULATOR_ARCHITECTURE},
      {"PPSSPP-windows-1.20.4", windowsX64, codes::PACKAGE_UNKNOWN},
      {"", windowsX64, codes::PACKAGE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = find_package(c.id, c.target);
    EXPECT_EQ(code_of(found), c.code);
    // Only a successful lookup has an entry to read; for refusals the code comparison is the whole
    // check.
    if (found) {
      EXPECT_EQ(found->id, c.id);
    }
  }
  EXPECT_EQ(find_package("x", windowsX64).error().message, "Este pacote não está na lista revisada do aplicativo.");
  EXPECT_EQ(find_package("ppsspp-mac-1.20.4", windowsX64).error().message,
            "Este pacote não corresponde a este computador.");
}

TEST(PackageListTest, TheSeamIsUndoneWhenItsScopeEnds) {
  {
    // An empty array is a valid list, so loading succeeds with no entries, unlike the malformed
    // texts above.
    testing::ScopedPackageList list("[]");
    EXPECT_TRUE(load_package_manifest()->empty());
  }
  // The full embedded list is back, so a replaced list neither lingers in a cache nor leaks into
  // later tests.
  EXPECT_EQ(load_package_manifest()->size(), 43u);
}

}  // namespace
}  // namespace launcher::emulator_install
