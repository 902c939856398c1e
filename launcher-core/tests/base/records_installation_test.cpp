/*
 * Checks the JSON form of an installation, of the receipt that wraps it and of its list of
 * installed files. installation() and installation_json() describe the same record, once as a
 * struct and once as text, and the round trips hold them against each other. The reading cases
 * then vary the text around that core to fix which members are required, which values are refused
 * and what is taken unchecked. The final test covers equality.
 */
#include "base/records/installation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

using record_cases::expect_reads;
using record_cases::expect_round_trip;

// Must match installation_json() and kManifest value by value. The game id and revision occur both
// here and in the manifest, and the artifact's missing hash shows up as null in the text.
Installation installation() {
  Installation i;
  i.game_id = "mario";
  i.revision = "r2";
  i.manifest.schema_version = 1;
  i.manifest.game_id = "mario";
  i.manifest.console_slug = "nes";
  i.manifest.revision = "r2";
  i.manifest.artifacts.push_back({"a1", "https://cdn.example/m.zip", "m.zip", ArchiveFormat::zip, 10, std::nullopt});
  i.manifest.entrypoint = "Mario.nes";
  i.manifest.max_expanded_bytes = 100;
  i.relative_path = "installations/mario/7d1e9c3a-0b5f-4c1e-8a2d-3f4e5a6b7c8d";
  // The second file is empty on purpose: a size of 0 is valid and is written as 0.
  i.files = {{"Mario.nes", 40976, std::string(64, 'a')}, {"docs/Leia-me.txt", 0, std::string(64, 'b')}};
  i.installed_at = "2026-12-17T11:04:59.250+00:00";
  return i;
}

constexpr char kManifest[] =
    R"({"schemaVersion":1,"gameId":"mario","consoleSlug":"nes","revision":"r2","artifacts":[{"id":"a1",)"
    R"("url":"https://cdn.example/m.zip","fileName":"m.zip","format":"zip","sizeBytes":10,"sha256":null}],)"
    R"("entrypoint":"Mario.nes","maxExpandedBytes":100})";

// Built in pieces because the manifest text and the two 64-character hashes are inserted; the
// order of the pieces is the order of the members.
std::string installation_json() {
  return R"({"gameId":"mario","revision":"r2","manifest":)" + std::string(kManifest) +
         R"(,"relativePath":"installations/mario/7d1e9c3a-0b5f-4c1e-8a2d-3f4e5a6b7c8d","files":[)"
         R"({"path":"Mario.nes","sizeBytes":40976,"sha256":")" +
         std::string(64, 'a') +
         R"("},)"
         R"({"path":"docs/Leia-me.txt","sizeBytes":0,"sha256":")" +
         std::string(64, 'b') +
         R"("}],)"
         R"("installedAt":"2026-12-17T11:04:59.250+00:00"})";
}

TEST(InstallationRecords, ReceiptIsCompactWithDirectoriesInByteOrder) {
  Receipt receipt{"7d1e9c3a-0b5f-4c1e-8a2d-3f4e5a6b7c8d", installation(), {}};
  // Inserted out of order. The expected order goes by byte value: "Docs" leads because capitals
  // sort before small letters, and "a b" precedes "a/b" because a space (0x20) is below a slash
  // (0x2F).
  for (const char* d : {"docs", "a/b", "Docs", "a", "a b"}) receipt.directories.insert(d);
  expect_round_trip(receipt, R"({"jobId":"7d1e9c3a-0b5f-4c1e-8a2d-3f4e5a6b7c8d","installation":)" +
                                 installation_json() + R"(,"directories":["Docs","a","a b","a/b","docs"]})");
  // Without directories the member is still written, as an empty array.
  expect_round_trip(Receipt{"j", installation(), {}},
                    R"({"jobId":"j","installation":)" + installation_json() + R"(,"directories":[]})");
}

// The list is also written and read without an installation around it, as a bare array that keeps
// the order of the files.
TEST(InstallationRecords, AFileListStandsAlone) {
  expect_round_trip(installation().files, R"([{"path":"Mario.nes","sizeBytes":40976,"sha256":")" +
                                              std::string(64, 'a') +
                                              R"("},{"path":"docs/Leia-me.txt",)"
                                              R"("sizeBytes":0,"sha256":")" +
                                              std::string(64, 'b') + R"("}])");
  expect_round_trip(std::vector<InstalledFile>{}, "[]");
}

TEST(InstallationRecords, ReceiptReadingCases) {
  const std::string inst = installation_json();
  // Open-ended: each case adds its own directories member and the closing brace.
  const std::string head = R"({"jobId":"j","installation":)" + inst;
  // All three members are required and names are case-sensitive, so "Directories" does not count
  // as directories. The array form works at each level, shown by an installation given as an array
  // whose file is an array too.
  expect_reads<Receipt>({
      {head + R"(,"directories":["a","a"]})", true},
      {head + "}", false},
      {head + R"(,"directories":null})", false},
      {R"({"jobId":null,"installation":)" + inst + R"(,"directories":[]})", false},
      {head + R"(,"directories":[],"extra":1})", false},
      {head + R"(,"Directories":[]})", false},
      {R"(["j",)" + inst + R"(,["a"]])", true},
      {R"(["j",)" + inst + "]", false},
      {R"({"jobId":"j","installation":["mario","r2",)" + std::string(kManifest) +
           R"(,"p",[["f",1,"x"]],"t"],"directories":[]})",
       true},
  });
  // A directory named twice is accepted on reading but kept once, so the text written back is
  // shorter than the text read.
  const Receipt twice = json::read<Receipt>(head + R"(,"directories":["a","a"]})").value();
  EXPECT_EQ(json::write(twice).value(), head + R"(,"directories":["a"]})");
}

TEST(InstallationRecords, InstallationReadingCases) {
  // The closing part of a valid installation, to be joined to head below; the longer cases write
  // out their own version of it.
  const std::string tail = R"(,"relativePath":"p","files":[],"installedAt":"t"})";
  const std::string head = R"({"gameId":"g","revision":"r","manifest":)" + std::string(kManifest);
  // installedAt is held as plain text, so "no time at all" reads. Null is refused for the path and
  // for the files, an extra member fails the read, and an empty manifest object fails the whole
  // installation.
  expect_reads<Installation>({
      {head + tail, true},
      {head + R"(,"relativePath":"p","files":[],"installedAt":"no time at all"})", true},
      {head + R"(,"relativePath":null,"files":[],"installedAt":"t"})", false},
      {head + R"(,"relativePath":"p","files":null,"installedAt":"t"})", false},
      {head + R"(,"relativePath":"p","files":[],"installedAt":"t","note":""})", false},
      {R"({"gameId":"g","revision":"r","manifest":{}})" + tail, false},
      {R"(["g","r",)" + std::string(kManifest) + R"(,"p",[],"t"])", true},
      {R"(["g","r",)" + std::string(kManifest) + R"(,"p",[]])", false},
  });
}

TEST(InstallationRecords, InstalledFileReadingCases) {
  // Only the types and the size range are checked at this level: an empty path and a hash that is
  // no digest both read. Sizes run from 0 to 2^53 - 1 as whole numbers, and no member may be null,
  // missing, extra or spelled in another case.
  expect_reads<InstalledFile>({
      {R"({"path":"a","sizeBytes":0,"sha256":"not a digest"})", true},
      {R"({"path":"","sizeBytes":9007199254740991,"sha256":""})", true},
      // Above 2^53 - 1 a size would lose digits on the page and wrap negative in SQLite.
      {R"({"path":"a","sizeBytes":9007199254740992,"sha256":""})", false},
      {R"({"path":"a","sizeBytes":18446744073709551615,"sha256":""})", false},
      {R"({"path":"a","sizeBytes":-1,"sha256":""})", false},
      {R"({"path":"a","sizeBytes":1.5,"sha256":""})", false},
      {R"({"path":"a","sizeBytes":"1","sha256":""})", false},
      {R"({"path":"a","sizeBytes":null,"sha256":""})", false},
      {R"({"path":"a","sizeBytes":1,"sha256":null})", false},
      {R"({"path":"a","sizeBytes":1,"sha256":"","mode":null})", false},
      {R"({"path":"a","sizeBytes":1,"SHA256":""})", false},
      {R"(["a",1,"x"])", true},
      {R"(["a",1])", false},
      {R"(["a",1,"x",null])", false},
  });
}

TEST(InstallationRecords, EqualityKeepsFileOrderAndCase) {
  Installation swapped = installation();
  // The same two files in another order make a different installation.
  std::swap(swapped.files[0], swapped.files[1]);
  Installation upper = installation();
  // Hashes are compared as text, so the same digest in capitals is not equal.
  upper.files[0].sha256 = std::string(64, 'A');
  Installation other_manifest = installation();
  other_manifest.manifest.revision = "R2";
  EXPECT_EQ(installation(), installation());
  EXPECT_NE(swapped, installation());
  EXPECT_NE(upper, installation());
  EXPECT_NE(other_manifest, installation());
}

}  // namespace
}  // namespace launcher
