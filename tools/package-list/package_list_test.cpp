// The package list review against the scripted HTTPS test server, with package archives made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "base/records/emulator.hpp"
#include "binary_fixtures/binary_fixtures.hpp"
#include "emulators/package_fixture.hpp"
#include "package_list.hpp"
#include "test_server/server.hpp"

namespace launcher::package_list {
namespace {

using namespace emulator_test;

// Handed to the runs made in-process, so the expected lists can hold a fixed date. It differs from
// the observedAt that entry() sets, which makes the date change visible in the report.
constexpr char today[] = "2026-10-12";
const std::string zeros(64, '0');

// The status stays -1 when a program could not be started or did not exit by itself, a value that
// no test expects.
struct Outcome {
  int status = -1;
  std::string report;  // standard output
  std::string errors;  // standard error
};

// For the shell: spaces and most special characters in the path pass through unchanged, but the
// path must not hold a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool found(const Outcome& outcome, const std::string& text) { return outcome.report.find(text) != std::string::npos; }

// Tells a rewritten list from an untouched one: a replacement is renamed into place and brings a
// new inode, even when its text is the same.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

// Sorted because directory_iterator gives no fixed order, while the tests compare the whole
// vector.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::ranges::sort(names);
  return names;
}

// Sets up a CA, an HTTPS server over "served/" and a list file, and runs the review in two ways:
// review() calls run() in this process with a fixed date, program() starts the built tool through
// the shell. Both use the same "work" folder, so an archive kept by one is there for the other.
class PackageListReviewTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    served = dir / "served";
    list = dir / "release-packages.json";
    fs::create_directories(dir / "ca");
    fs::create_directories(served);
    ca = test_server::make_test_ca(dir / "ca");
    // The CA is made first because the server is built with it. The handler looks in "served/" at
    // each request, so archives published after the set-up are found.
    server = std::make_unique<test_server::Server>([this](const test_server::Request& r) { return serve(r); }, ca);
  }

  // Serves the files of "served/" by name; anything else is 404.
  test_server::Response serve(const test_server::Request& request) const {
    // Drops the leading slash: "/emu-windows-1.0.zip" becomes the name "emu-windows-1.0.zip". A
    // second slash, searched for from position 1, gives 404, so only names directly inside the
    // folder are answered.
    const fs::path file = served / request.target.substr(1);
    if (request.target.find('/', 1) != std::string::npos || !fs::is_regular_file(file)) {
      return test_server::Response::text(404, "not found");
    }
    // The tag is the digest of the file, so it changes as soon as another build is published under
    // the same name.
    return test_server::serve_file(request, file, {.etag = "\"" + file_sha256(file) + "\""});
  }

  // An entry as the placeholder list has it: sizes and digests still to be filled in.
  EmulatorPackage entry(std::string id, std::string name, std::string format, std::string entrypoint) {
    EmulatorPackage e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.version = "1.0";
    e.targets = {PackageTarget::windowsX64};
    e.format = std::move(format);
    // The address and archive_of() build the name alike, id and then format: "emu-windows-1.0"
    // with "zip" gives "/emu-windows-1.0.zip". A test that changes the id or format afterwards has
    // to change the address too.
    e.url = server->url("/" + e.id + "." + e.format);
    e.size_bytes = 1048576;
    e.sha256 = zeros;
    e.max_expanded_bytes = 1048576;
    e.entrypoint = std::move(entrypoint);
    e.binary_sha256 = zeros;
    e.license = "GPLv2";
    e.source = "https://example.org/releases";
    e.observed_at = "2026-09-28";
    return e;
  }

  fs::path archive_of(const EmulatorPackage& e) const { return served / (e.id + "." + e.format); }

  // Publishes the entry's archive, made of `files`, on the server.
  void publish(const EmulatorPackage& e, const Files& files) {
    // Publishing an entry again, as the tests with a newer build do, starts from no file, so
    // nothing of the earlier archive remains.
    fs::remove(archive_of(e));
    make_archive(archive_of(e), e.format, files);
  }

  // The entry with the values its published archive gives.
  EmulatorPackage filled(EmulatorPackage e, const std::string& entrypoint_bytes) const {
    // Worked out from the served file, apart from the code under test. The archive must already be
    // published, and the result belongs to the build being served at this moment. An entry without
    // a binary digest stays without one.
    e.size_bytes = fs::file_size(archive_of(e));
    e.sha256 = file_sha256(archive_of(e));
    if (e.binary_sha256) e.binary_sha256 = sha256_text(entrypoint_bytes);
    e.observed_at = today;
    return e;
  }

  void write_list(const std::vector<EmulatorPackage>& entries) const {
    write_file(list, write_package_list(entries).value());
  }

  // The entry "emu-windows-1.0", published with `emu` as its entry point "emu.exe".
  EmulatorPackage published_emu(const std::string& emu) {
    EmulatorPackage e = entry("emu-windows-1.0", "Emu", "zip", "emu.exe");
    publish(e, {{"emu.exe", emu}});
    return e;
  }

  // The list holding `entries` in a folder of its own, "lists/", and `list` a link to it; returns the file.
  fs::path list_behind_link(const std::vector<EmulatorPackage>& entries) const {
    const fs::path file = dir / "lists/release-packages.json";
    fs::create_directories(file.parent_path());
    write_file(file, write_package_list(entries).value());
    // A symlink cannot be created over an existing name, so a list written earlier is removed
    // first; removing one that is not there is no error.
    fs::remove(list);
    fs::create_symlink(file, list);
    return file;
  }

  // Every call shares "work" with the earlier ones in the same test, so archives kept by one
  // review are what a later offline review finds.
  Outcome review(std::optional<std::string> only = std::nullopt, bool offline = false) const {
    std::ostringstream report;
    std::ostringstream errors;
    const Options options{.list = list,
                          .work = dir / "work",
                          .only = std::move(only),
                          .offline = offline,
                          .today = today,
                          .ca_file = ca.ca_certificate};
    const int status = run(options, report, errors);
    return {status, report.str(), errors.str()};
  }

  // Runs a program through the shell; its exit status and what it printed on each output.
  Outcome run_program(const std::string& command) const {
    const fs::path errors = dir / "errors.txt";
    Outcome outcome;
    // popen hands over one stream only, so standard error goes to a file that is read once the
    // program has ended. Standard output is read to its end before pclose; otherwise a program
    // with much to print could block on a full pipe.
    FILE* pipe = ::popen((command + " 2>" + quoted(errors)).c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.report.append(buffer, n);
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and is given -1, so a crash cannot pass for
    // status 1 or 2.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.errors = read_file(errors);
    fs::remove(errors);
    return outcome;
  }

  // The program itself on the list, with the work folder, and `arguments` before the list.
  Outcome program(const std::string& arguments) const {
    // The given arguments come before --work and the list, so an option that takes a value must
    // bring it along, or it would take "--work" as its value.
    return run_program(std::string(PACKAGE_LIST_PROGRAM) + " " + arguments + " --work " + quoted(dir / "work") + " " +
                       quoted(list));
  }

  std::vector<std::string> requested() const {
    std::vector<std::string> targets;
    for (const auto& request : server->requests()) targets.push_back(request.target);
    return targets;
  }

  fs::path served;  // what the server offers, by name
  fs::path list;
  test_server::TestCa ca;
  // Declared last and so destroyed first, while `served`, which its handler reads through this
  // object, still exists.
  std::unique_ptr<test_server::Server> server;
};

// Nine entries in one run: four are filled in and five fail, each for another reason. This shows
// that a failure neither stops the entries after it nor changes its own entry, and a second run
// shows that the results are stable.
TEST_F(PackageListReviewTest, FillsInWhatItCanCheckAndLeavesFailedEntriesAsTheyWere) {
  const std::string emu = binary_fixtures::fake_emulator_program("zip");
  const std::string emu_7z = binary_fixtures::fake_emulator_program("7z");
  const std::string core = binary_fixtures::fake_emulator_program("core");
  const std::string mac = binary_fixtures::macho_thin(binary_fixtures::cpu_x86_64);

  EmulatorPackage zip = entry("emu-windows-1.0", "Emu", "zip", "Emu/emu.exe");
  EmulatorPackage seven = entry("emu7-windows-1.0", "Emu7", "7z", "Emu7-x64/emu7.exe");
  seven.binary_sha256.reset();  // the entry point's digest is not compared: none is filled in
  EmulatorPackage tar = entry("emu-macx64-1.0", "Emu", "tar.xz", "Emu.app/Contents/MacOS/Emu");
  tar.targets = {PackageTarget::macX64};
  tar.bundle_root = "Emu.app";
  EmulatorPackage retro_core = entry("fceumm-windowsx64-20261011", "fceumm", "zip", "fceumm_libretro.dll");
  retro_core.version = "buildbot-2026-10-11";
  EmulatorPackage grown = entry("grown-windows-1.0", "Grown", "zip", "grown.exe");
  // One byte less than the single file in the archive, the smallest overrun there can be.
  grown.max_expanded_bytes = emu.size() - 1;
  EmulatorPackage moved = entry("moved-windows-1.0", "Moved", "zip", "moved.exe");
  EmulatorPackage linked = entry("linked-mac-1.0", "Linked", "zip", "Linked.app/Contents/MacOS/Linked");
  linked.targets = {PackageTarget::macX64};
  // The archive published below holds no such link, so the links declared and the links found
  // differ.
  linked.links = {{"Linked.app/Contents/Frameworks/A.framework/Versions/Current", "A"}};
  // Not published on purpose: the server answers 404 for it.
  EmulatorPackage gone = entry("gone-windows-1.0", "Gone", "zip", "gone.exe");
  // Published all the same, so that the missing request further down shows a refusal before the
  // download and not a failed one.
  EmulatorPackage image = entry("emu-mac-1.0", "Emu", "dmg", "Emu.app/Contents/MacOS/Emu");
  image.targets = {PackageTarget::macArm64, PackageTarget::macX64};
  image.bundle_root = "Emu.app";

  publish(zip, {{"Emu/emu.exe", emu}, {"Emu/readme.txt", "read me"}});
  publish(seven, {{"Emu7-x64/emu7.exe", emu_7z}, {"Emu7-x64/data/a.bin", "a"}});
  publish(tar, {{"Emu.app/Contents/MacOS/Emu", mac}, {"Emu.app/Contents/Info.plist", "plist"}});
  publish(retro_core, {{"fceumm_libretro.dll", core}});
  publish(grown, {{"grown.exe", emu}});
  publish(moved, {{"bin/moved.exe", emu}});
  publish(linked, {{"Linked.app/Contents/MacOS/Linked", mac}});
  publish(image, {{"image", "not an image"}});
  // The order here is also the order of the report and of the written list, on which the
  // comparisons below rely.
  const std::vector<EmulatorPackage> before{zip, seven, tar, retro_core, grown, moved, linked, gone, image};
  write_list(before);

  const Outcome first = review();
  EXPECT_EQ(first.status, 1) << first.report;
  const std::vector<EmulatorPackage> after{filled(zip, emu),
                                           filled(seven, emu_7z),
                                           filled(tar, mac),
                                           filled(retro_core, core),
                                           grown,
                                           moved,
                                           linked,
                                           gone,
                                           image};
  // Compares the whole text, so a date or digest changed in one of the five failed entries would
  // show.
  EXPECT_EQ(read_file(list), write_package_list(after).value());
  EXPECT_NE(first.report.find("changed emu-windows-1.0: sizeBytes 1048576 → " + std::to_string(after[0].size_bytes) +
                              "; sha256 " + zeros + " → " + after[0].sha256 + "; binarySha256 " + zeros + " → " +
                              *after[0].binary_sha256 + "; observedAt 2026-09-28 → 2026-10-12\n"),
            std::string::npos)
      << first.report;
  for (const std::string& line :
       std::vector<std::string>{"changed emu7-windows-1.0: sizeBytes", "changed emu-macx64-1.0: sizeBytes",
                                "changed fceumm-windowsx64-20261011: sizeBytes",
                                "failed grown-windows-1.0: over the size limit: maxExpandedBytes " +
                                    std::to_string(grown.max_expanded_bytes) + " (ARCHIVE_LIMIT",
                                "failed moved-windows-1.0: entrypoint missing: no file moved.exe\n",
                                "failed linked-mac-1.0: a damaged archive, or links differing (INVALID_ARCHIVE",
                                "failed gone-windows-1.0: download failed: HTTP 404 (PACKAGE_HTTP",
                                "failed emu-mac-1.0: not extractable here"}) {
    EXPECT_NE(first.report.find(line), std::string::npos) << line << "\n" << first.report;
  }
  // A missing digest is printed as "null". The 7z entry carries none, so it must show no
  // binarySha256 change at all.
  EXPECT_EQ(first.report.find("binarySha256 null"), std::string::npos) << first.report;
  EXPECT_NE(first.report.find("0 unchanged, 4 changed, 5 failed;"), std::string::npos) << first.report;
  // The disk image is never fetched; every archive fetched is kept, no unpacking is left behind.
  EXPECT_EQ(std::ranges::count(requested(), std::string("/emu-mac-1.0.dmg")), 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "work/archives/emu-windows-1.0"));
  // Passes when the folder is missing as well as when it is empty: each unpacking removes its own
  // staging folder, but not the parent.
  EXPECT_FALSE(fs::exists(dir / "work/emulators/staging") && !fs::is_empty(dir / "work/emulators/staging"));

  // The build step reads the written list with the program's own reader.
  const Outcome embedded =
      run_program(std::string(EMBED_PACKAGE_LIST_PROGRAM) + " " + quoted(list) + " " + quoted(dir / "list.cpp"));
  EXPECT_EQ(embedded.status, 0) << embedded.report;

  // Nothing changed upstream: the same verdicts, and the list is not written again.
  const std::string written = read_file(list);
  // Equal text alone would not show that the list was left alone, since writing the same entries
  // again gives the same bytes; the inode would differ.
  const ino_t file = inode_of(list);
  const Outcome second = review();
  EXPECT_EQ(second.status, 1) << second.report;
  EXPECT_NE(second.report.find("unchanged emu-windows-1.0\nunchanged emu7-windows-1.0\nunchanged "
                               "emu-macx64-1.0\nunchanged fceumm-windowsx64-20261011\nfailed grown-windows-1.0"),
            std::string::npos)
      << second.report;
  EXPECT_NE(second.report.find("left as it was"), std::string::npos) << second.report;
  EXPECT_EQ(read_file(list), written);
  EXPECT_EQ(inode_of(list), file);
}

// Follows one entry through three reviews: the first keeps its archive, an offline one must still
// see the old build after a newer one is published, and an online one must pick up the newer
// build.
TEST_F(PackageListReviewTest, OnlyOneEntryAndOfflineFromTheKeptArchive) {
  const std::string old_build = binary_fixtures::fake_emulator_program("old");
  const std::string new_build = binary_fixtures::fake_emulator_program("new and larger");
  EmulatorPackage emu = entry("emu-windows-1.0", "Emu", "zip", "emu.exe");
  EmulatorPackage other = entry("other-windows-1.0", "Other", "zip", "other.exe");
  publish(emu, {{"emu.exe", old_build}});
  write_list({emu, other});
  ASSERT_EQ(review("emu-windows-1.0").status, 0);
  // Worked out while the old build is still being served; after the next publish, filled() would
  // give the new build's values.
  const EmulatorPackage reviewed = filled(emu, old_build);
  EXPECT_EQ(read_file(list), write_package_list({reviewed, other}).value());

  // Upstream publishes another build. Offline, the program itself reviews the kept archive and sends
  // nothing: the entry holds its values.
  publish(emu, {{"emu.exe", new_build}});
  const std::size_t sent = requested().size();
  const Outcome offline = run_program(std::string(PACKAGE_LIST_PROGRAM) + " --offline --only emu-windows-1.0 --work " +
                                      quoted(dir / "work") + " " + quoted(list));
  EXPECT_EQ(offline.status, 0) << offline.report;
  // Only the first line is compared, as the summary after it names the list's path. The program
  // uses the current date, which does not matter here because an unchanged entry keeps its
  // observedAt.
  EXPECT_EQ(offline.report.substr(0, offline.report.find('\n') + 1), "unchanged emu-windows-1.0\n");
  EXPECT_EQ(requested().size(), sent);

  // Online, the new build replaces the old values; the entry not asked for is neither fetched nor touched.
  const Outcome online = review("emu-windows-1.0");
  EXPECT_EQ(online.status, 0) << online.report;
  const EmulatorPackage updated = filled(emu, new_build);
  // The line ends right after binarySha256: the first review already set observedAt to the same
  // day, so the date is no change this time.
  EXPECT_NE(
      online.report.find("changed emu-windows-1.0: sizeBytes " + std::to_string(reviewed.size_bytes) + " → " +
                         std::to_string(updated.size_bytes) + "; sha256 " + reviewed.sha256 + " → " + updated.sha256 +
                         "; binarySha256 " + *reviewed.binary_sha256 + " → " + *updated.binary_sha256 + "\n"),
      std::string::npos)
      << online.report;
  EXPECT_EQ(read_file(list), write_package_list({updated, other}).value());
  EXPECT_EQ(std::ranges::count(requested(), std::string("/other-windows-1.0.zip")), 0);

  // Offline with nothing kept for an entry fails it; an unknown id starts nothing.
  EXPECT_NE(review("other-windows-1.0", true)
                .report.find("failed other-windows-1.0: no archive kept for this address: run without --offline\n"),
            std::string::npos);
  const Outcome unknown = run_program(std::string(PACKAGE_LIST_PROGRAM) + " --offline --only nothing --work " +
                                      quoted(dir / "work") + " " + quoted(list));
  // Refused while the run is starting, before any entry is reviewed, hence status 2 and not the 1
  // of a failed entry.
  EXPECT_EQ(unknown.status, 2) << unknown.report;
  EXPECT_EQ(unknown.errors, "no entry of " + list.string() + " has the id nothing\n");
}

TEST_F(PackageListReviewTest, ARunHoldsItsListUntilItEnds) {
  const std::string emu = binary_fixtures::fake_emulator_program("emu");
  const EmulatorPackage e = published_emu(emu);
  write_list({e});
  // The first run's download waits until the second run has tried the list.
  std::atomic<bool> first_request = true;
  server->set_handler([&](const test_server::Request& request) {
    auto response = serve(request);
    // exchange returns the old value, so it gives true once: the first request is held back and
    // later ones are answered at once.
    response.stall_before_head = first_request.exchange(false);
    return response;
  });
  Outcome first;
  std::thread running([&] { first = review(); });
  // A run takes the list before it downloads anything, so a stalled request proves that the first
  // run holds the lock. Without this wait the second run could get there first.
  EXPECT_TRUE(server->wait_for_stalled(1));
  // A work folder of its own, so that the refusal can come from nothing but the list's lock.
  const std::string other_run =
      std::string(PACKAGE_LIST_PROGRAM) + " --offline --work " + quoted(dir / "other-work") + " " + quoted(list);
  const Outcome second = run_program(other_run);
  // Must come before the join: the first run waits for this answer, and the join waits for the
  // first run. `first` is read only after the join, when its thread has finished writing it.
  server->release_stalls();
  running.join();

  EXPECT_EQ(second.status, 2) << second.report;
  EXPECT_EQ(second.errors, "the package list " + list.string() + " is in use by another run\n");
  EXPECT_EQ(second.report, "");
  EXPECT_EQ(first.status, 0) << first.report;
  EXPECT_EQ(read_file(list), write_package_list({filled(e, emu)}).value());
  // Once the first run has ended, the list is free again.
  const Outcome later = run_program(other_run);
  // Status 1 shows that the run got past the lock. It then fails its entry because "other-work"
  // never received an archive.
  EXPECT_EQ(later.status, 1) << later.report;
  EXPECT_TRUE(found(later, "failed emu-windows-1.0: no archive kept for this address")) << later.report;
}

// The list lies in another folder behind a link, with a link planted beside it where a fixed temporary
// name would be; its permissions are not the usual ones.
TEST_F(PackageListReviewTest, TheNewListReplacesTheFileTheLinkPointsTo) {
  const std::string emu = binary_fixtures::fake_emulator_program("emu");
  const EmulatorPackage e = published_emu(emu);
  const fs::path real = list_behind_link({e});
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_file(dir / "outside.txt", "not the list");
  // One link beside the link and one beside the real file. Writing through either would change
  // "outside.txt", which is checked at the end.
  fs::create_symlink(dir / "outside.txt", list.native() + ".new");
  fs::create_symlink(dir / "outside.txt", real.native() + ".new");

  const Outcome outcome = review();
  EXPECT_EQ(outcome.status, 0) << outcome.report;
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(read_file(real), write_package_list({filled(e, emu)}).value());
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_file(dir / "outside.txt"), "not the list");
  // The planted link is still there and no temporary file is, so the new text went through a name
  // of its own that was then renamed away.
  EXPECT_EQ(names_in(real.parent_path()),
            (std::vector<std::string>{"release-packages.json", "release-packages.json.new"}));
}

TEST_F(PackageListReviewTest, TrustsTheCaFileBesideTheSystemCertificates) {
  const std::string emu = binary_fixtures::fake_emulator_program("emu");
  const EmulatorPackage e = published_emu(emu);
  write_list({e});

  // Without it, the test server's certificate is not trusted: named as such, once, and no request passes.
  const Outcome untrusted = program("");
  EXPECT_EQ(untrusted.status, 1) << untrusted.report;
  EXPECT_TRUE(found(untrusted, "failed emu-windows-1.0: download failed: the certificate was not trusted ("))
      << untrusted.report;
  EXPECT_TRUE(requested().empty());

  const Outcome trusted = program("--ca-file " + quoted(ca.ca_certificate));
  EXPECT_EQ(trusted.status, 0) << trusted.report;
  // Compares the digest alone: the program writes the current date as observedAt, not the fixed
  // one that filled() uses.
  EXPECT_EQ(read_package_list(read_file(list)).value().at(0).sha256, filled(e, emu).sha256);

  // A file that exists but holds a key instead of a certificate. It is refused at the start with
  // status 2, whereas a certificate that is not trusted fails the entry with status 1.
  const Outcome no_certificate = program("--ca-file " + quoted(ca.server_key));
  EXPECT_EQ(no_certificate.status, 2) << no_certificate.errors;
  EXPECT_EQ(no_certificate.errors,
            "cannot use the CA file " + ca.server_key.string() + ": no certificate can be read from it\n");
}

// The kept archive is filed under the entry's id, so moving the entry to another address leads to
// the same file. The address stored with it is what tells the two builds apart.
TEST_F(PackageListReviewTest, AKeptArchiveServesOnlyTheAddressItCameFrom) {
  const std::string old_build = binary_fixtures::fake_emulator_program("old");
  const std::string new_build = binary_fixtures::fake_emulator_program("new and larger");
  const EmulatorPackage e = published_emu(old_build);
  write_list({e});
  ASSERT_EQ(review().status, 0);

  // The list moves the entry to another address, where another build is published.
  EmulatorPackage moved = filled(e, old_build);
  // The id stays the same. The stored address still ends in "/emu-windows-1.0.zip", so the
  // comparison with "/moved.zip" fails and the offline review must not use the archive.
  moved.url = server->url("/moved.zip");
  make_archive(served / "moved.zip", "zip", {{"emu.exe", new_build}});
  write_list({moved});
  const Outcome offline = review(std::nullopt, true);
  EXPECT_EQ(offline.status, 1) << offline.report;
  EXPECT_TRUE(found(offline, "failed emu-windows-1.0: no archive kept for this address: run without --offline\n"))
      << offline.report;
  EXPECT_EQ(read_file(list), write_package_list({moved}).value());

  const Outcome online = review();
  EXPECT_EQ(online.status, 0) << online.report;
  EXPECT_TRUE(found(online, "changed emu-windows-1.0: sizeBytes")) << online.report;
  EXPECT_EQ(requested().back(), "/moved.zip");
  // The online run replaced both the archive and its stored address, so the offline review now
  // accepts them, and they agree with the list just written.
  const Outcome again = review(std::nullopt, true);
  EXPECT_EQ(again.status, 0) << again.report;
  EXPECT_TRUE(again.report.starts_with("unchanged emu-windows-1.0\n")) << again.report;
}

TEST_F(PackageListReviewTest, AFailedDownloadNamesItsCause) {
  server->set_handler([this](const test_server::Request& request) {
    test_server::Response response = serve(request);
    if (request.target == "/unsized.zip") {
      // A chunked answer carries no length, so the download cannot be checked against the limit
      // beforehand.
      response = test_server::Response::text(200, "bytes without a declared length");
      response.chunked = true;
    } else if (request.target == "/huge.zip") {
      // 5 << 30 is 5368709120, over the review's limit of 4 << 30, which is 4294967296. The real
      // body is tiny: the declared length alone has to cause the refusal.
      response.content_length = std::uint64_t{5} << 30;
    }
    return response;
  });
  EmulatorPackage gone = entry("gone", "Gone", "zip", "gone.exe");
  EmulatorPackage unsized = entry("unsized", "Unsized", "zip", "unsized.exe");
  EmulatorPackage huge = entry("huge", "Huge", "zip", "huge.exe");
  // Published so that serve() answers with the file and not with 404; the handler then changes
  // only the length it declares.
  publish(huge, {{"huge.exe", "small"}});
  write_list({gone, unsized, huge});

  const Outcome outcome = review();
  EXPECT_EQ(outcome.status, 1) << outcome.report;
  // The expected texts stop after the error code, so the wording of the message behind it may
  // change without breaking the test.
  for (const char* line : {"failed gone: download failed: HTTP 404 (PACKAGE_HTTP: ",
                           "failed unsized: download failed: no declared length (PACKAGE_RESPONSE: ",
                           "failed huge: download failed: a declared length of 5368709120 bytes, over the "
                           "limit of 4294967296 (PACKAGE_CHECKSUM: "}) {
    EXPECT_TRUE(found(outcome, line)) << line << "\n" << outcome.report;
  }
}

TEST_F(PackageListReviewTest, TheExitStatusIsTheOneTheHelpGives) {
  const Outcome help = run_program(std::string(PACKAGE_LIST_PROGRAM) + " --help");
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"  --ca-file <pem>  trust the certificates in this file as well as the system's\n",
        "  0  every entry reviewed\n", "  1  an entry failed; the others are written\n",
        "  2  the run could not start (wrong arguments; the list unreadable, empty or in use by another run;\n"
        "     an unknown id; an unreadable CA file; the work folder in use), the list could not be written,\n"
        "     or it was replaced during the run (the replacement is left as it is)\n"}) {
    EXPECT_TRUE(found(help, line)) << line;
  }
  // The same text as --help, but on the other output and with status 2.
  const Outcome wrong = run_program(std::string(PACKAGE_LIST_PROGRAM) + " --unknown");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.errors, help.report);
  EXPECT_EQ(wrong.report, "");

  // The lists the build refuses are refused at the start, on standard error.
  const EmulatorPackage e = published_emu(binary_fixtures::fake_emulator_program("emu"));
  // Another version under the same id: ids must be unique in the list, whatever else differs.
  EmulatorPackage other_build = e;
  other_build.version = "1.1";
  const struct {
    std::string list;
    std::string tool_says;
    std::string build_says;
  } refused[] = {
      {"[]", "the package list " + list.string() + " has no entry, which the build refuses\n", "(it has no entry)"},
      {write_package_list({e, other_build}).value(),
       "cannot read the package list " + list.string() +
           " (INVALID_DATA: Os dados do catálogo não têm o formato esperado. O id \"emu-windows-1.0\" aparece em "
           "mais de uma entrada da lista de pacotes.)\n",
       "O id \"emu-windows-1.0\" aparece"},
  };
  // Each list goes to the review tool and to the build step, so the test fails if one of them
  // starts to accept what the other refuses.
  for (const auto& c : refused) {
    write_file(list, c.list);
    const Outcome tool = program("--offline");
    EXPECT_EQ(tool.status, 2) << tool.errors;
    EXPECT_EQ(tool.errors, c.tool_says);
    EXPECT_EQ(tool.report, "");
    const Outcome build =
        run_program(std::string(EMBED_PACKAGE_LIST_PROGRAM) + " " + quoted(list) + " " + quoted(dir / "list.cpp"));
    EXPECT_EQ(build.status, 1);
    EXPECT_NE(build.errors.find(c.build_says), std::string::npos) << build.errors;
  }

  // A list that cannot be written once the review is done: its folder is swapped for a file meanwhile.
  list_behind_link({e});
  server->set_handler([&](const test_server::Request& request) {
    // By the time of a request the list is taken and read, so the swap falls between reading and
    // writing. The lock follows the open file and not its path, so it does not prevent the move.
    fs::rename(dir / "lists", dir / "moved");
    write_file(dir / "lists", "a file");
    return serve(request);
  });
  const Outcome unwritten = review();
  EXPECT_EQ(unwritten.status, 2) << unwritten.report;
  // Opening the parent folder is the first step of the replacement and already fails here. That is
  // why this is a list that cannot be written, and not one reported as replaced.
  EXPECT_TRUE(unwritten.report.ends_with("; cannot write " + list.string() + " (UNSAFE_MANAGED_PATH)\n"))
      << unwritten.report;
  // The moved file still has the text it had before the review, and no temporary file was left in
  // its folder.
  EXPECT_EQ(read_file(dir / "moved/release-packages.json"), write_package_list({e}).value());
  EXPECT_EQ(names_in(dir / "moved"), std::vector<std::string>{"release-packages.json"});
}

// Another program renames a list of its own over the list while the run downloads.
TEST_F(PackageListReviewTest, AListReplacedDuringTheRunIsLeftAsItIs) {
  const EmulatorPackage e = published_emu(binary_fixtures::fake_emulator_program("emu"));
  write_list({e});
  // Holds one entry more than the list the run took, so overwriting it would show in the final
  // comparison.
  const std::string replacement =
      write_package_list({e, entry("other-windows-1.0", "Other", "zip", "other.exe")}).value();
  server->set_handler([&](const test_server::Request& request) {
    write_file(dir / "replacement.json", replacement);
    // After the rename the path names another inode while the run still holds the old file, and
    // the check just before the tool's own rename sees the difference.
    fs::rename(dir / "replacement.json", list);
    return serve(request);
  });
  const Outcome outcome = review();
  // The entry itself was reviewed without failure; the status is 2 because its values were not
  // stored.
  EXPECT_EQ(outcome.status, 2) << outcome.report;
  EXPECT_TRUE(outcome.report.ends_with("1 changed, 0 failed; " + list.string() +
                                       " was replaced during the run: left as it is, nothing written\n"))
      << outcome.report;
  EXPECT_EQ(read_file(list), replacement);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ca", "release-packages.json", "served", "work"}));
}

// The new list is larger than the program may write a file: its write fails part-way.
TEST_F(PackageListReviewTest, AWriteThatFailsPartWayLeavesTheListWhole) {
  EmulatorPackage e = published_emu(binary_fixtures::fake_emulator_program("emu"));
  // 262144 characters in one field make the list larger than 65536 bytes, the higher of the two
  // limits the shell may set below.
  e.source = "https://example.org/" + std::string(256 * 1024, 'r');
  write_list({e});
  ASSERT_EQ(review().status, 0);  // keeps the archive for the offline run
  // Puts the unfilled values back. Otherwise the offline run would find nothing changed and would
  // not try to write at all.
  write_list({e});
  const std::string before = read_file(list);
  // 64 blocks: 32 or 64 KiB, as the shell counts them; the unpacked program is far smaller, the list far larger.
  const Outcome limited = run_program("trap '' XFSZ; ulimit -f 64; " + std::string(PACKAGE_LIST_PROGRAM) +
                                      " --offline --work " + quoted(dir / "work") + " " + quoted(list));
  EXPECT_EQ(limited.status, 2) << limited.report << limited.errors;
  EXPECT_TRUE(limited.report.ends_with("1 changed, 0 failed; cannot write " + list.string() + " (FILESYSTEM_ERROR)\n"))
      << limited.report;
  EXPECT_EQ(read_file(list), before);
  // The part already written was in the temporary file, which is removed after the failure, so the
  // folder holds just what the test and the runs put there.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ca", "release-packages.json", "served", "work"}));
}

}  // namespace
}  // namespace launcher::package_list
