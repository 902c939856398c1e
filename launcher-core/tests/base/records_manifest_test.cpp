/*
 * Checks how an install manifest is written and read, and when two manifests are equal. The valid
 * text is put together from artifact_text inside manifest_with, and manifest() is the struct that
 * must match it. Most reading cases replace one piece of that text, through artifact_with for the
 * artifact or with_top for the outer members, so a refusal can be put down to that one change.
 */
#include "base/records/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

using record_cases::expect_reads;
using record_cases::expect_round_trip;

// One artifact with both nullable members filled in. The replacements below look for exact pieces
// of this text, so an edit here has to be carried over to them.
const std::string artifact_text =
    R"({"id":"a1","url":"https://h/a.zip","fileName":"a.zip","format":"zip","sizeBytes":10,"sha256":"ab"})";

// Takes the inside of the artifacts array, so a caller may pass nothing, one artifact or several
// joined by commas.
std::string manifest_with(const std::string& artifacts) {
  return R"({"schemaVersion":1,"gameId":"g1","consoleSlug":"snes","revision":"r1","artifacts":[)" + artifacts +
         R"(],"entrypoint":"game.sfc","maxExpandedBytes":100})";
}

std::string artifact_with(const std::string& from, const std::string& to) {
  std::string text = artifact_text;
  // Expects the piece to be present: if find returns npos, replace throws std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  return manifest_with(text);
}

InstallManifest manifest() {
  return {1, "g1", "snes", "r1", {{"a1", "https://h/a.zip", "a.zip", ArchiveFormat::zip, 10, "ab"}}, "game.sfc", 100};
}

TEST(InstallManifestRecord, GoldenTextReadsBackEqual) {
  expect_round_trip(manifest(), manifest_with(artifact_text));
  InstallManifest bare = manifest();
  // An artifact with neither size nor hash: both are written as null and not left out.
  bare.artifacts.push_back({"a2", "u", "b.bin", ArchiveFormat::raw, std::nullopt, std::nullopt});
  // The top of the accepted range; the expected text shows it as 9007199254740991.
  bare.max_expanded_bytes = max_count;
  expect_round_trip(
      bare, R"({"schemaVersion":1,"gameId":"g1","consoleSlug":"snes","revision":"r1","artifacts":[)" + artifact_text +
                R"(,{"id":"a2","url":"u","fileName":"b.bin","format":"raw","sizeBytes":null,"sha256":null}],)"
                R"("entrypoint":"game.sfc","maxExpandedBytes":9007199254740991})");
}

TEST(InstallManifestRecord, EdgeCases) {
  // sizeBytes and sha256 may be null but must be present, so removing either one fails. Format
  // names must match exactly, so "ZIP" and "Zip" fail, and the object form needs null as its
  // value. Sizes must be written as plain whole numbers: 1e3 is refused although it equals 1000. A
  // final line end is fine, a trailing comma is not.
  expect_reads<InstallManifest>({
      {manifest_with(artifact_text) + "\n", true},
      {artifact_with(R"("sizeBytes":10,)", ""), false},
      {artifact_with(R"("sizeBytes":10)", R"("sizeBytes":null)"), true},
      {artifact_with(R"(,"sha256":"ab")", ""), false},
      {artifact_with(R"("sha256":"ab")", R"("sha256":null)"), true},
      {manifest_with(R"(["a1","u","a.zip","zip",null,null])"), true},
      {manifest_with(R"(["a1","u","a.zip","zip",null])"), false},
      {manifest_with(R"(["a1","u","a.zip","zip",null,null,null])"), false},
      {R"([255,"g","s","r",[],"e",0])", true},
      {R"([255,"g","s","r",[],"e"])", false},
      {artifact_with(R"("format":"zip")", R"("format":"7z")"), true},
      {artifact_with(R"("format":"zip")", R"("format":"ZIP")"), false},
      {artifact_with(R"("format":"zip")", R"("format":"Zip")"), false},
      {artifact_with(R"("format":"zip")", R"("format":"tar.xz")"), false},
      {artifact_with(R"("format":"zip")", R"("format":null)"), false},
      {artifact_with(R"("format":"zip")", R"("format":2)"), false},
      {artifact_with(R"("format":"zip")", R"("format":{"rar":null})"), true},
      {artifact_with(R"("format":"zip")", R"("format":{"rar":1})"), false},
      {artifact_with(R"("url":"https://h/a.zip")", R"("url":null)"), false},
      {artifact_with(R"("sha256":"ab")", R"("sha256":"ab","extra":null)"), false},
      {artifact_with("fileName", "filename"), false},
      {artifact_with(R"("sizeBytes":10)", R"("sizeBytes":9007199254740991)"), true},
      {artifact_with(R"("sizeBytes":10)", R"("sizeBytes":9007199254740992)"), false},
      {artifact_with(R"("sizeBytes":10)", R"("sizeBytes":-1)"), false},
      {artifact_with(R"("sizeBytes":10)", R"("sizeBytes":1e3)"), false},
      {manifest_with(""), true},
      {manifest_with(artifact_text + "," + artifact_text), true},  // repeated ids are the validation's matter
      {manifest_with(artifact_text) + ",", false},
  });
  // Like artifact_with, but searches the complete manifest, so the outer members can be changed
  // too. The same rule holds: the piece must occur, and its first match is replaced.
  const auto with_top = [](const std::string& from, const std::string& to) {
    std::string text = manifest_with(artifact_text);
    return text.replace(text.find(from), from.size(), to);
  };
  // The schema version stops at 255, and 256 is refused instead of wrapping to 0; 1.0 fails
  // because it is not written as a whole number. "Revision" beside "revision" is an unknown
  // member, not a second spelling. A single artifact without its array does not read as a list.
  expect_reads<InstallManifest>({
      {with_top(R"("schemaVersion":1)", R"("schemaVersion":255)"), true},
      {with_top(R"("schemaVersion":1)", R"("schemaVersion":256)"), false},
      {with_top(R"("schemaVersion":1)", R"("schemaVersion":1.0)"), false},
      {with_top(R"("schemaVersion":1)", R"("schemaVersion":null)"), false},
      {with_top(R"("maxExpandedBytes":100)", R"("maxExpandedBytes":9007199254740992)"), false},
      {with_top(R"("maxExpandedBytes":100)", R"("maxExpandedBytes":null)"), false},
      {with_top(R"("entrypoint":"game.sfc",)", ""), false},
      {with_top(R"("revision":"r1")", R"("revision":"r1","Revision":"r1")"), false},
      {with_top(R"("artifacts":[)" + artifact_text + "]", R"("artifacts":null)"), false},
      {with_top(R"("artifacts":[)" + artifact_text + "]", R"("artifacts":)" + artifact_text), false},
  });
  // The cases above only show that the object form reads; this one checks that it gives the right
  // format.
  EXPECT_EQ(json::read<InstallManifest>(artifact_with(R"("format":"zip")", R"("format":{"rar":null})"))
                .value()
                .artifacts[0]
                .format,
            ArchiveFormat::rar);
  // Fixes the number behind the enumerator for "7z", so reordering ArchiveFormat would fail here.
  EXPECT_EQ(static_cast<int>(json::read<ArchiveFormat>(R"("7z")").value()), 2);
}

TEST(InstallManifestRecord, EqualityIsExact) {
  InstallManifest other = manifest();
  EXPECT_EQ(other, manifest());
  // A change of case alone is enough to make two manifests differ.
  other.revision = "R1";
  EXPECT_NE(other, manifest());

  InstallManifest two = manifest();
  two.artifacts.push_back({"a2", "u", "b", ArchiveFormat::raw, std::nullopt, std::nullopt});
  InstallManifest swapped = two;
  // The order of the artifacts is part of equality: the same two swapped are a different manifest.
  std::swap(swapped.artifacts[0], swapped.artifacts[1]);
  EXPECT_NE(swapped, two);

  InstallManifest sized = manifest();
  // An unset size is not equal to a known one, so null does not act as a wildcard.
  sized.artifacts[0].size_bytes.reset();
  EXPECT_NE(sized, manifest());
}

}  // namespace
}  // namespace launcher
