/*
 * Checks the JSON form of the emulator records: packages, package lists, sources, receipts,
 * registrations, profile status and the profile entry that joins several of them. Fixtures such as
 * package() and standalone() supply valid records, and expect_round_trip holds them against golden
 * text. The refusals are made by changing one piece of a valid text and listing whether it still
 * reads. kPackage is shared by the package, list and profile entry tests, so an edit to it or to
 * package() reaches them all.
 */
#include "base/records/emulator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

using record_cases::expect_reads;
using record_cases::expect_round_trip;

// Must agree with kPackage member by member. binary_sha256 and bundle_root are left unset so that
// the golden text shows null for them.
EmulatorPackage package() {
  EmulatorPackage p;
  p.id = "ppsspp-windows";
  p.name = "PPSSPP";
  p.version = "1.19.3";
  p.targets = {PackageTarget::windowsX64, PackageTarget::macArm64};
  p.url = "https://example.org/ppsspp.zip";
  p.format = "zip";
  // This is 2^53 - 1, the largest size the reader takes; the reading cases below show that one
  // more is refused.
  p.size_bytes = 9007199254740991;
  p.sha256 = std::string(64, 'c');
  p.max_expanded_bytes = 200;
  p.entrypoint = "PPSSPPWindows64.exe";
  // Given with "b" first on purpose: the golden text has "a" first, which proves that links are
  // written in key order and not in the order they were added.
  p.links = {{"b", "../x"}, {"a", "lib/a.so"}};
  p.license = "GPL-2.0-or-later";
  p.source = "https://example.org/releases";
  p.observed_at = "2026-11-30";
  return p;
}

constexpr char kPackage[] =
    R"({"id":"ppsspp-windows","name":"PPSSPP","version":"1.19.3","targets":["windowsX64","macArm64"],)"
    R"("url":"https://example.org/ppsspp.zip","format":"zip","sizeBytes":9007199254740991,)"
    R"("sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","maxExpandedBytes":200,)"
    R"("entrypoint":"PPSSPPWindows64.exe","binarySha256":null,"bundleRoot":null,)"
    R"("links":{"a":"lib/a.so","b":"../x"},"license":"GPL-2.0-or-later",)"
    R"("source":"https://example.org/releases","observedAt":"2026-11-30"})";

// The package with one member's value replaced (the member's text from its name to the next member).
std::string package_with(const std::string& from, const std::string& to) {
  // Only the first match is replaced, and it has to exist: with no match find returns npos and
  // replace throws std::out_of_range, so a stale piece of text stops the test instead of passing
  // unnoticed.
  std::string text = kPackage;
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(EmulatorPackageRecord, WritesAllSixteenMembersInOrder) {
  expect_round_trip(package(), kPackage);
  // The two optional members again, this time set, to show that they keep their places between
  // entrypoint and links.
  EmulatorPackage bundled = package();
  bundled.binary_sha256 = std::string(64, 'd');
  bundled.bundle_root = "PPSSPP.app";
  expect_round_trip(bundled,
                    package_with(R"("binarySha256":null,"bundleRoot":null)",
                                 R"("binarySha256":")" + std::string(64, 'd') + R"(","bundleRoot":"PPSSPP.app")"));
}

TEST(EmulatorPackageRecord, ReadingCases) {
  // The sixteen values in member order without names. The reader takes a record in this form as
  // well, provided the count is exact.
  const std::string array16 = R"(["id","n","v",[],"u","f",0,"s",0,"e",null,null,{},"l","s","o"])";
  // An optional member may be left out, but links may not, even though an empty object is fine for
  // it. Targets must be known names in exact case, given as a string or as a one-key object
  // holding null, while format is free text here and "rar" reads. Sizes must be whole numbers from
  // 0 to 2^53 - 1, without quotes. Unknown members, a second "links" and an array of fifteen or
  // seventeen values are refused.
  expect_reads<EmulatorPackage>({
      {package_with(R"("binarySha256":null,"bundleRoot":null,)", ""), true},
      {package_with(R"("links":{"a":"lib/a.so","b":"../x"},)", ""), false},
      {package_with(R"({"a":"lib/a.so","b":"../x"})", "{}"), true},
      {package_with(R"(["windowsX64","macArm64"])", "[]"), true},
      {package_with(R"(["windowsX64","macArm64"])", R"(["linuxX64"])"), false},
      {package_with(R"(["windowsX64","macArm64"])", R"(["WindowsX64"])"), false},
      {package_with(R"(["windowsX64","macArm64"])", R"([{"windowsX64":null}])"), true},
      {package_with(R"(["windowsX64","macArm64"])", R"([{"windowsX64":true}])"), false},
      {package_with(R"(["windowsX64","macArm64"])", R"([{"windowsX64":null,"macX64":null}])"), false},
      {package_with(R"("format":"zip")", R"("format":"rar")"), true},
      {package_with("9007199254740991", "9007199254740992"), false},
      {package_with("9007199254740991", "18446744073709551615"), false},
      {package_with("9007199254740991", "-1"), false},
      {package_with("9007199254740991", "1.5"), false},
      {package_with("9007199254740991", R"("1")"), false},
      {package_with(R"("maxExpandedBytes":200)", R"("maxExpandedBytes":9007199254740992)"), false},
      {package_with(R"("license":)", R"("licence":)"), false},
      {package_with(R"("observedAt":"2026-11-30")", R"("observedAt":"2026-11-30","links":{})"), false},
      {array16, true},
      {R"(["id","n","v",[],"u","f",0,"s",0,"e",null,null,{},"l","s"])", false},
      {R"(["id","n","v",[],"u","f",0,"s",0,"e",null,null,{},"l","s","o",null])", false},
  });
}

TEST(EmulatorPackageRecord, LinksReadLaterKeyAndWriteInKeyOrder) {
  // With "b" given twice the later value wins, so "2" is dropped and "3" kept; writing then puts
  // "b" ahead of "z".
  const EmulatorPackage p =
      json::read<EmulatorPackage>(package_with(R"({"a":"lib/a.so","b":"../x"})", R"({"z":"1","b":"2","b":"3"})"))
          .value();
  EXPECT_EQ(json::write(p).value(), package_with(R"({"a":"lib/a.so","b":"../x"})", R"({"b":"3","z":"1"})"));
}

// The embedded list: an indented array with CRLF line ends; one bad entry spoils all of it, and so does an
// id an earlier entry has, named in the message.
TEST(EmulatorPackageRecord, PackageList) {
  // Puts line ends and indentation between the entries, so the reader has to skip layout as well
  // as parse records.
  const auto list_of = [](const std::string& first, const std::string& second) {
    return "[\r\n  " + first + ",\r\n  " + second + "\r\n]\r\n";
  };
  // Differs from kPackage in the id alone, which is enough for both to stand in one list.
  const std::string other_id = package_with(R"("id":"ppsspp-windows")", R"("id":"ppsspp-mac")");
  EmulatorPackage other = package();
  other.id = "ppsspp-mac";
  EXPECT_EQ(read_package_list(list_of(kPackage, other_id)).value(), (std::vector{package(), other}));
  // The fault is in the second entry, a target in the wrong case, and the good first entry does
  // not save the list.
  EXPECT_FALSE(read_package_list(list_of(kPackage, package_with(R"("windowsX64",)", R"("windowsx64",)"))));
  EXPECT_TRUE(read_package_list("[]\r\n"));

  // The repeated id stands first and third with another id between them, so comparing neighbours
  // would not find it.
  const auto repeated = read_package_list("[" + other_id + "," + std::string(kPackage) + "," + other_id + "]");
  // Stops here if the read succeeded, because error() below may only be asked of a failed result.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().code, codes::INVALID_DATA);
  EXPECT_EQ(repeated.error().message,
            "Os dados do catálogo não têm o formato esperado. O id \"ppsspp-mac\" aparece em mais de uma entrada "
            "da lista de pacotes.");
}

// The list's own text form. The placeholder list the build compiles in by default comes back byte for
// byte; strings holding the layout's own characters stay inside their quotes.
TEST(EmulatorPackageRecord, PackageListTextForm) {
  // Opened in binary mode so that CRLF is not turned into LF on Windows; the comparison below is
  // byte for byte.
  std::ifstream in(LAUNCHER_SOURCE_ROOT "/launcher-core/emulators/packages/emulator_packages.json", std::ios::binary);
  const std::string placeholder{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that could not be opened also gives an empty string, so this stops the test before the
  // reader is asked for a value it would not have.
  ASSERT_FALSE(placeholder.empty());
  EXPECT_EQ(write_package_list(read_package_list(placeholder).value()).value(), placeholder);

  EmulatorPackage odd = package();
  // Quotes, a comma, braces, a colon, brackets and a final backslash: a layout step that looked at
  // characters without tracking strings would break lines inside this name.
  odd.name = "a \"b\", {c}: [d]\\";
  odd.bundle_root = "PPSSPP.app";
  // An empty list and an empty map stay on one line as [] and {}, unlike the filled links above,
  // which are spread over several lines.
  EmulatorPackage bare = package();
  bare.id = "ppsspp-bare";
  bare.targets = {};
  bare.links = {};
  // In the text form targets stay on one line while links get a line each. The literal is typed
  // with plain LF, and the loop after it adds the CR.
  std::string expected = R"([
  {
    "id": "ppsspp-windows",
    "name": "a \"b\", {c}: [d]\\",
    "version": "1.19.3",
    "targets": ["windowsX64", "macArm64"],
    "url": "https://example.org/ppsspp.zip",
    "format": "zip",
    "sizeBytes": 9007199254740991,
    "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "maxExpandedBytes": 200,
    "entrypoint": "PPSSPPWindows64.exe",
    "binarySha256": null,
    "bundleRoot": "PPSSPP.app",
    "links": {
      "a": "lib/a.so",
      "b": "../x"
    },
    "license": "GPL-2.0-or-later",
    "source": "https://example.org/releases",
    "observedAt": "2026-11-30"
  },
  {
    "id": "ppsspp-bare",
    "name": "PPSSPP",
    "version": "1.19.3",
    "targets": [],
    "url": "https://example.org/ppsspp.zip",
    "format": "zip",
    "sizeBytes": 9007199254740991,
    "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "maxExpandedBytes": 200,
    "entrypoint": "PPSSPPWindows64.exe",
    "binarySha256": null,
    "bundleRoot": null,
    "links": {},
    "license": "GPL-2.0-or-later",
    "source": "https://example.org/releases",
    "observedAt": "2026-11-30"
  }
]
)";
  // Turns each LF into CRLF. After the insert the LF sits at at + 1, so the search must go on from
  // at + 2: in "a\nb" the LF is found at 1, the text becomes "a\r\nb", and the next search starts
  // at 3. A smaller step would find the same LF again and never end.
  for (std::size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.insert(at, 1, '\r');
  EXPECT_EQ(write_package_list({odd, bare}).value(), expected);
  // The laid-out text must also read back to the same records, including the name full of layout
  // characters.
  EXPECT_EQ(read_package_list(expected).value(), (std::vector{odd, bare}));
  // An empty list is one line but still ends with CRLF.
  EXPECT_EQ(write_package_list({}).value(), "[]\r\n");
}

TEST(EmulatorPackageSourceRecord, ReadingCases) {
  // Both members are required strings and nothing else may stand beside them. The array form
  // follows the same rules: two values, each a string.
  expect_reads<EmulatorPackageSource>({
      {R"({"packageId":"p","source":"C:/Downloads/p.zip"})", true},
      {R"(["p","C:/Downloads/p.zip"])", true},
      {R"({"packageId":"p","source":"x","sha256":"y"})", false},
      {R"({"packageId":"p","source":7})", false},
      {R"(["p",7])", false},
      {R"(["p"])", false},
      {R"("p")", false},
  });
  // Shows which value goes where in the array form: the package id first, then the source.
  EXPECT_EQ(json::read<EmulatorPackageSource>(R"(["p","/home/u/p.zip"])").value(),
            (EmulatorPackageSource{"p", "/home/u/p.zip"}));
}

TEST(PackageReceiptRecord, WritesAndReads) {
  // As with the package, the links are given out of order, "z" before "a", and the golden text
  // expects them sorted.
  const PackageReceipt receipt{
      "ppsspp-windows", std::string(64, 'c'), {{"PPSSPPWindows64.exe", 12, "d"}}, {{"z", "1"}, {"a", "2"}}};
  const std::string golden = R"({"packageId":"ppsspp-windows","archiveSha256":")" + std::string(64, 'c') +
                             R"(","files":[{"path":"PPSSPPWindows64.exe","sizeBytes":12,"sha256":"d"}],)"
                             R"("links":{"a":"2","z":"1"}})";
  expect_round_trip(receipt, golden);
  // All four members are required, even when they are empty. The size limit of 2^53 - 1 also holds
  // for a file nested in the receipt.
  expect_reads<PackageReceipt>({
      {R"({"packageId":"p","archiveSha256":"s","files":[],"links":{}})", true},
      {R"(["p","s",[],{}])", true},
      {R"({"packageId":"p","archiveSha256":"s","files":[]})", false},
      {R"({"packageId":"p","archiveSha256":"s","files":[],"links":{},"extra":1})", false},
      {R"({"packageId":"p","archiveSha256":"s","files":[["f",9007199254740992,"d"]],"links":{}})", false},
  });
}

// A registration without a core: the core, its hash and the memstick directory are unset, and the
// data directory is set. The values go by position, so their order here must follow the struct.
EmulatorRegistration standalone() {
  return {"gc",
          "/data/emulators/dolphin/Dolphin.exe",
          std::nullopt,
          "2509",
          std::string(64, 'e'),
          std::nullopt,
          false,
          std::nullopt,
          "/data/emulators/data/gc"};
}

TEST(EmulatorRegistrationRecord, WritesAndReads) {
  expect_round_trip(standalone(), R"({"profileId":"gc","binary":"/data/emulators/dolphin/Dolphin.exe","core":null,)"
                                  R"("version":"2509","binarySha256":")" +
                                      std::string(64, 'e') +
                                      R"(","coreSha256":null,"coreIdentityVerified":false,"memstickDirectory":null,)"
                                      R"("dataDirectory":"/data/emulators/data/gc"})");
  // The opposite case: the core and its hash are set and verified, and both directories are unset.
  const EmulatorRegistration core{
      "nes", "/r/retroarch.exe", "/r/cores/fceumm_libretro.dll", "1.21.0", "b", "c", true, std::nullopt, std::nullopt};
  expect_round_trip(core, R"({"profileId":"nes","binary":"/r/retroarch.exe","core":"/r/cores/fceumm_libretro.dll",)"
                          R"("version":"1.21.0","binarySha256":"b","coreSha256":"c","coreIdentityVerified":true,)"
                          R"("memstickDirectory":null,"dataDirectory":null})");
}

TEST(EmulatorRegistrationRecord, ReadingCases) {
  // Left without its closing brace so that each case can add members before closing it. It holds
  // the four members that must be present.
  const std::string required = R"({"profileId":"gc","binary":"/b","version":"1","binarySha256":"s")";
  // coreIdentityVerified may be missing but may not be null, whereas the optional members may be
  // either. Text after the closing brace spoils the read.
  expect_reads<EmulatorRegistration>({
      {required + "}", true},
      {required + R"(,"coreIdentityVerified":null})", false},
      {required + R"(,"dataDirectory":null,"core":null})", true},
      {required + R"(,"portable":true})", false},
      {R"({"profileId":"gc","binary":"/b","version":"1"})", false},
      {required + "} x", false},
  });
  // Missing members take their defaults: false for the flag and unset for the four optionals.
  const EmulatorRegistration bare = json::read<EmulatorRegistration>(required + "}").value();
  EXPECT_FALSE(bare.core_identity_verified);
  EXPECT_FALSE(bare.core || bare.core_sha256 || bare.memstick_directory || bare.data_directory);
  EXPECT_EQ(json::read<EmulatorRegistration>(required + R"(,"portable":true})").error().code, "INVALID_DATA");
}

TEST(EmulatorRegistrationRecord, APathThatIsNotUnicodeCannotBeWritten) {
  EmulatorRegistration r = standalone();
  // These three bytes would decode to U+D800, which valid UTF-8 may not contain, so the path has
  // no JSON string form.
  r.data_directory = std::filesystem::path("/data/\xed\xa0\x80");  // an encoded lone surrogate
  EXPECT_FALSE(json::write(r));
  // The failure has to come out through the enclosing entry too, instead of a text with the
  // registration missing or damaged.
  EXPECT_FALSE(json::write(EmulatorProfileEntry{{}, r, {}, {}, false}));
}

TEST(ProfileStatusRecord, AnAddedIssueIsListedOnceAndMakesTheStatusNotReady) {
  // Starts as ready, so the false in the expected text can only come from add_issue.
  ProfileStatus status{"nes", true, {}};
  status.add_issue({"PACKAGE_SELECTION", "Sem pacote."});
  status.add_issue({"PACKAGE_SELECTION", "Sem pacote."});
  // The same code with another message counts as a new issue; only a match in both code and
  // message is dropped, as with the second call above.
  status.add_issue({"PACKAGE_SELECTION", "Outro pacote."});
  EXPECT_EQ(json::write(status).value(),
            R"({"profileId":"nes","ready":false,"issues":[{"code":"PACKAGE_SELECTION","message":"Sem pacote."},)"
            R"({"code":"PACKAGE_SELECTION","message":"Outro pacote."}]})");
}

// Sets just the members the tests need. The others keep their defaults, which the entry's golden
// text below spells out, "retroArch" as the kind and empty lists among them.
emulator::EmulatorProfile nes_profile() {
  emulator::EmulatorProfile profile;
  profile.id = "nes";
  profile.console_slug = "nes";
  profile.version = "1.21.0";
  profile.core_name = "fceumm";
  profile.extensions = {"nes"};
  return profile;
}

TEST(EmulatorProfileEntryRecord, WritesTheProfileAndItsState) {
  // An entry with no registration: the member is still written, as null, and the packages list
  // reuses kPackage as its expected text.
  const EmulatorProfileEntry entry{
      nes_profile(), std::nullopt, {"nes", false, {{"EMULATOR_MISSING", "Falta."}}}, {package()}, false};
  EXPECT_EQ(json::write(entry).value(),
            R"({"profile":{"id":"nes","consoleSlug":"nes","kind":"retroArch","version":"1.21.0",)"
            R"("coreName":"fceumm","extensions":["nes"],"systemFiles":[],"runtimeValidated":false,)"
            R"("inputNotes":[],"experimental":false},"registration":null,)"
            R"("status":{"profileId":"nes","ready":false,"issues":[{"code":"EMULATOR_MISSING","message":"Falta."}]},)"
            R"("packages":[)" +
                std::string(kPackage) + R"(],"canConfigure":false})");
}

// Every optional member set, so that the page's check sees each member's type.
TEST(EmulatorProfileEntryRecord, WritesThePageGoldens) {
  emulator::EmulatorProfile profile = nes_profile();
  // The profile's lists are filled as well, since an empty array would show the page nothing about
  // the type of its elements.
  profile.system_files = {{"ppge_atlas.zim", 1024, std::string(32, 'a')}};
  profile.runtime_validated = true;
  profile.input_notes = {"Configure os controles no emulador."};
  EmulatorPackage bundled = package();
  bundled.binary_sha256 = std::string(64, 'd');
  bundled.bundle_root = "PPSSPP.app";
  // Starts from the registration without a core and adds one, so that a single record has all its
  // optionals set. The mix serves type coverage and is not meant as a realistic setup; the profile
  // id is changed to match the profile.
  EmulatorRegistration registration = standalone();
  registration.profile_id = "nes";
  registration.core = "/r/cores/fceumm_libretro.so";
  registration.core_sha256 = std::string(64, 'f');
  registration.memstick_directory = "/data/emulators/memstick";
  const EmulatorProfileEntry entry{
      profile, registration, {"nes", false, {{"EMULATOR_MISSING", "Falta."}}}, {bundled}, true};
  record_cases::write_golden("emulator-profile-entry", std::vector{entry});
  record_cases::write_golden("emulator-package-source",
                             std::vector{EmulatorPackageSource{"ppsspp-windows", "/home/u/ppsspp.zip"}});
}

}  // namespace
}  // namespace launcher
