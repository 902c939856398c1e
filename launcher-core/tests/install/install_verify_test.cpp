/*
 * Tests the check of an installation folder against its receipt, and the parts around it: listing,
 * hashing, the entry point rule and deletion. Most tests write a folder and a matching receipt by
 * hand, change one thing and compare the code returned, with an empty string for success. The full
 * check reads and hashes the files, while the quick one goes by names and sizes. Limits are tested
 * on both sides, at the last accepted value and one past it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "install/install_internal.hpp"
#include "support/install_fixture.hpp"
#include "support/thread_fail_shim.hpp"

namespace launcher::install {
namespace {

using namespace install_fixture;

using Files = std::vector<std::pair<std::string, std::string>>;

// The receipt here is the one handed to verification. A case may change it in memory while the
// copy on disk stays as first written.
struct Built {
  fs::path folder;
  Receipt receipt;
};

class Verify : public InstallTest {
 protected:
  // An installation folder of game A written by hand, its receipt written too, its job in the queue.
  Built build(const Files& files, const std::string& entrypoint, std::uint64_t max_bytes = 1 << 20,
              const std::set<std::string>& directories = {}) {
    InstallManifest m = manifest_of(game_a, {{"pack", "pack.zip", "zip", ArchiveFormat::zip}}, entrypoint);
    // Set before the job is queued, because verification compares the receipt's manifest with the
    // job's, and the two must start out equal.
    m.max_expanded_bytes = max_bytes;
    const std::string job = library.enqueue(m).id;
    jobs.push_back(job);
    Built built{folder_of(game_a, job),
                {job, {game_a, m.revision, m, "installations/" + game_a + "/" + job, {}, "t"}, directories}};
    fs::create_directories(built.folder / "content");
    for (const auto& directory : directories) fs::create_directories(built.folder / "content" / directory);
    for (const auto& [path, bytes] : files) {
      write_file(built.folder / "content" / path, bytes);
      // Size and hash come from the very bytes just written, so an unchanged folder verifies.
      built.receipt.installation.files.push_back({path, bytes.size(), sha256_of(bytes)});
    }
    // Written last, when the list of files is complete.
    EXPECT_TRUE(write_receipt(opened_folder(built.folder), built.receipt));
    return built;
  }

  std::string verify(const Built& built, bool quick) {
    return code_of(verify_installed_files(store(), opened_folder(built.folder), built.receipt,
                                          download::JobControl::unstoppable(), quick));
  }

  // Frees the game for the next case: one active job per game.
  void finish_cases() {
    for (const auto& job : jobs) library.force_status(job, "canceled");
    jobs.clear();
  }

  // Jobs queued since the last cleanup; build adds to it and finish_cases empties it.
  std::vector<std::string> jobs;
};

TEST_F(Verify, FolderAgainstItsReceipt) {
  struct Case {
    const char* name;
    Files files;
    std::string entrypoint;
    // Takes the fixture as well as the installation, since some cases change the queue or put a
    // file outside the installation folder.
    std::function<void(Verify&, Built&)> change;
    std::string full;
    std::string quick;
    std::uint64_t max_bytes = 1 << 20;
  };
  // The sizes are 9 and 5 bytes, 14 together, which is why a budget of 14 passes below and one of
  // 13 fails.
  const Files two = {{"game.sfc", "rom bytes"}, {"docs/readme.txt", "hello"}};
  const std::string changed = "INSTALLATION_CHANGED";
  const auto content = [](const Built& b) { return b.folder / "content"; };
  // The two results differ in three rows: other bytes of the same size, a second hard link and a
  // FIFO. The quick check accepts the first two and reports the FIFO under another code.
  const std::vector<Case> cases = {
      {"as written", two, "game.sfc", [](Verify&, Built&) {}, "", ""},
      {"extra file", two, "game.sfc", [&](Verify&, Built& b) { write_file(content(b) / "extra", "x"); }, changed,
       changed},
      {"missing file", two, "game.sfc", [&](Verify&, Built& b) { fs::remove(content(b) / "docs/readme.txt"); }, changed,
       changed},
      {"unlisted empty folder", two, "game.sfc", [&](Verify&, Built& b) { fs::create_directory(content(b) / "empty"); },
       changed, changed},
      {"extra entry beside content", two, "game.sfc", [](Verify&, Built& b) { write_file(b.folder / "notes", "x"); },
       changed, changed},
      {"path listed twice", two, "game.sfc",
       [](Verify&, Built& b) { b.receipt.installation.files.push_back(b.receipt.installation.files[0]); }, changed,
       changed},
      {"entry point not installed", two, "other.sfc", [](Verify&, Built&) {}, changed, changed},
      {"entry point of another extension", two, "docs/readme.txt", [](Verify&, Built&) {}, changed, changed},
      {"upper-case extension", {{"GAME.SFC", "rom"}}, "GAME.SFC", [](Verify&, Built&) {}, "", ""},
      {"same size, other bytes", two, "game.sfc",
       [&](Verify&, Built& b) { write_file(content(b) / "game.sfc", "ROM BYTES"); }, changed, ""},
      {"other size", two, "game.sfc", [&](Verify&, Built& b) { write_file(content(b) / "game.sfc", "rom"); }, changed,
       changed},
      {"symbolic link", two, "game.sfc",
       [&](Verify&, Built& b) { fs::create_symlink("game.sfc", content(b) / "docs/link"); }, changed, changed},
      {"listed symbolic link", two, "game.sfc",
       [&](Verify&, Built& b) {
         // The receipt lists this path and the link leads to a real file, yet a link is refused
         // where a regular file is expected.
         fs::remove(content(b) / "docs/readme.txt");
         fs::create_symlink("../game.sfc", content(b) / "docs/readme.txt");
       },
       changed, changed},
      {"second hard link", two, "game.sfc",
       [&](Verify& t, Built& b) { fs::create_hard_link(content(b) / "game.sfc", t.data() / "outside"); },
       "UNSAFE_MANAGED_PATH", ""},
      {"FIFO in place of a file", two, "game.sfc",
       [&](Verify&, Built& b) {
         // mkfifo fails on a path that exists, so the file has to go first.
         fs::remove(content(b) / "docs/readme.txt");
         ::mkfifo((content(b) / "docs/readme.txt").c_str(), 0600);
       },
       "UNSAFE_MANAGED_PATH", changed},
      {"sizes over the budget", two, "game.sfc", [](Verify&, Built&) {}, changed, changed, 13},
      {"sizes at the budget", two, "game.sfc", [](Verify&, Built&) {}, "", "", 14},
      {"no files", {}, "game.sfc", [](Verify&, Built&) {}, changed, changed},
      {"relative path of another job", two, "game.sfc",
       [](Verify&, Built& b) { b.receipt.installation.relative_path = "installations/" + game_a + "/other"; }, changed,
       changed},
      {"revision apart from the manifest", two, "game.sfc",
       [](Verify&, Built& b) { b.receipt.installation.revision = store_fixture::revision('f'); }, changed, changed},
      {"job holds another manifest", two, "game.sfc",
       [](Verify& t, Built& b) {
         // 1048576 is the default budget, 1 << 20. The queued manifest stays well formed and
         // differs from the receipt's by a single byte of budget.
         t.library.sql("UPDATE download_jobs SET manifest_json=replace(manifest_json,'1048576','1048577') WHERE id='" +
                       b.receipt.job_id + "'");
       },
       changed, changed},
      {"job cleared from the queue", two, "game.sfc",
       [](Verify& t, Built& b) {
         // With the job gone there is no queued manifest to compare with, and the receipt alone is
         // enough.
         t.library.force_status(b.receipt.job_id, "ready");
         t.clear_job(b.receipt.job_id);
       },
       "", ""},
  };
  for (const auto& c : cases) {
    // "docs" is listed as a folder in every case, so it may stand empty where no file lies in it.
    // The unlisted "empty" folder is the contrast.
    Built built = build(c.files, c.entrypoint, c.max_bytes, {"docs"});
    c.change(*this, built);
    // Both checks look at the same changed folder, the full one first.
    EXPECT_EQ(verify(built, false), c.full) << c.name << " (full)";
    EXPECT_EQ(verify(built, true), c.quick) << c.name << " (quick)";
    fs::remove_all(data() / "installations");
    fs::remove(data() / "outside");
    finish_cases();
  }
}

// Files are hashed side by side, largest first; the outcome is still that of the first failing file in
// the receipt's order, and a file past the byte budget fails before any later one.
TEST_F(Verify, FirstFailureInReceiptOrderDecides) {
  Files files = {{"game.sfc", "rom"}};
  // Sizes grow from 1,000 bytes for f0 to 30,000 for f29, so the order of hashing, largest first,
  // is the reverse of the receipt's order for these files.
  for (int i = 0; i < 30; ++i) files.emplace_back("f" + std::to_string(i), std::string(1000 * (i + 1), 'a' + i % 26));
  const auto corrupt = [](const std::string& name) {
    return [name](Verify&, Built& b) {
      auto bytes = read_file(b.folder / "content" / name);
      // The contents are letters, so '!' always changes the first byte. The size stays the same
      // and only the hash can tell.
      bytes[0] = '!';
      write_file(b.folder / "content" / name, bytes);
    };
  };
  const auto linked = [](const std::string& name) {
    return [name](Verify& t, Built& b) { fs::create_hard_link(b.folder / "content" / name, t.data() / "outside"); };
  };
  // Captures by value, because the returned function runs after the two arguments are gone.
  const auto both = [](auto first, auto second) {
    return [=](Verify& t, Built& b) {
      first(t, b);
      second(t, b);
    };
  };
  // 1,000 + 2,000 up to 10,000 makes 55,000, and "rom" adds 3. With f10 the sum is 66,003.
  const std::uint64_t up_to_f9 = 3 + 55'000;  // "game.sfc" and f0 to f9: f10 is the first past the budget
  struct Case {
    const char* name;
    std::function<void(Verify&, Built&)> change;
    std::uint64_t max_bytes;
    std::string full;
  };
  // With this budget f10 fails first. A link at f20 comes later and does not count, while one at
  // f5 comes earlier and decides the code.
  const std::vector<Case> cases = {
      {"early link, late other bytes", both(linked("f2"), corrupt("f29")), 1 << 20, "UNSAFE_MANAGED_PATH"},
      {"early other bytes, late link", both(corrupt("f2"), linked("f29")), 1 << 20, "INSTALLATION_CHANGED"},
      {"link after the budget", linked("f20"), up_to_f9, "INSTALLATION_CHANGED"},
      {"link before the budget", linked("f5"), up_to_f9, "UNSAFE_MANAGED_PATH"},
      {"largest file only", corrupt("f29"), 1 << 20, "INSTALLATION_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built built = build(files, "game.sfc", c.max_bytes);
    c.change(*this, built);
    EXPECT_EQ(verify(built, false), c.full);
    fs::remove_all(data() / "installations");
    // Several cases make a link under this name, and create_hard_link throws if it already exists.
    fs::remove(data() / "outside");
    finish_cases();
  }
}

TEST_F(Verify, HashingGoesOnWhenAHelperThreadCannotStart) {
  // Null unless the shim library is loaded into the process, in which case the test is skipped.
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  Files files;
  for (int i = 0; i < 20; ++i) files.emplace_back("f" + std::to_string(i) + ".sfc", std::string(5000, 'a' + i));
  Built built = build(files, "f0.sfc");
  arm(2);  // the first helper starts, the second does not
  EXPECT_EQ(verify(built, false), "");
  // f19 held the letter 't'. The size stays at 5,000, so only hashing finds the change.
  write_file(built.folder / "content" / "f19.sfc", std::string(5000, 'z'));
  // Now the very first helper fails to start, and the changed file must still be found.
  arm(1);
  EXPECT_EQ(verify(built, false), "INSTALLATION_CHANGED");
}

TEST_F(Verify, FileCountLimits) {
  Files files;
  // Empty files keep the byte budget out of play, so only the count of 15,000 matters.
  for (int i = 0; i < 15000; ++i) files.emplace_back("f" + std::to_string(i) + ".sfc", "");
  Built built = build(files, "f0.sfc");
  EXPECT_EQ(verify(built, true), "");
  // The new file is both listed and on disk, so the folder matches its receipt and only the count
  // is at fault.
  built.receipt.installation.files.push_back({"f15000.sfc", 0, sha256_of("")});
  write_file(built.folder / "content" / "f15000.sfc", "");
  EXPECT_EQ(verify(built, true), "INSTALLATION_CHANGED");
}

TEST_F(Verify, ListingLimitsAndNames) {
  const fs::path folder = data() / "listing";
  fs::create_directories(folder / "a" / "b");
  write_file(folder / "a" / "b" / "c.bin", "");
  write_file(folder / "top.bin", "");
  const auto listing = list_content_files(opened_folder(folder));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->files, (std::set<std::string>{"a/b/c.bin", "top.bin"}));
  EXPECT_EQ(listing->directories, (std::set<std::string>{"a", "a/b"}));

  // Folders count too: "a", "a/b", "c.bin" and "top.bin" are 4 entries, and 19,996 more make
  // exactly 20,000.
  for (int i = 0; i < 19996; ++i) write_file(folder / "a" / std::to_string(i), "");
  EXPECT_EQ(code_of(list_content_files(opened_folder(folder))), "") << "20,000 entries";
  write_file(folder / "one-more", "");
  EXPECT_EQ(code_of(list_content_files(opened_folder(folder))), "INSTALLATION_CHANGED");

  const fs::path names = data() / "names";
  // The byte 0xff never occurs in valid UTF-8. The file is removed before the next name is tried,
  // or it could decide that result as well.
  write_file(names / "bad\xff", "");
  EXPECT_EQ(code_of(list_content_files(opened_folder(names))), "INSTALLATION_CHANGED");
  fs::remove(names / "bad\xff");
  // Windows reserves "aux" as a device name, with or without an extension.
  write_file(names / "aux.txt", "");
  EXPECT_EQ(code_of(list_content_files(opened_folder(names))), "INVALID_INSTALLATION_PATH");
}

TEST_F(Verify, HashFileChecksSizeGrowthAndStops) {
  const fs::path file = data() / "file.bin";
  write_file(file, "abc");
  const auto digest = hash_file(opened_file(file), 3, download::JobControl::unstoppable());
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256, sha256_of("abc"));
  EXPECT_EQ(digest->size, 3u);
  // The file has 3 bytes and 4 are expected, so a short file fails as well as one that grew.
  EXPECT_EQ(code_of(hash_file(opened_file(file), 4, download::JobControl::unstoppable())), "INSTALLATION_CHANGED");
  // The kernel reports a size of 0 for this file and then reads its text: a file that grew.
  EXPECT_EQ(code_of(hash_file(opened_file("/proc/self/status"), 0, download::JobControl::unstoppable())),
            "INSTALLATION_CHANGED");
  auto [sender, control] = download::JobControl::create();
  // The stop comes before hashing begins, so the call ends with the pause code although the file
  // is intact.
  sender.stop(download::StopMode::pause);
  EXPECT_EQ(code_of(hash_file(opened_file(file), 3, control)), "DOWNLOAD_PAUSED");
}

TEST_F(Verify, EntrypointExtensionRule) {
  // The extension is what follows the last dot of the last path component, compared without regard
  // to case. So "dir.sfc/game" has none, "game.sfc." has an empty one, and ".sfc" is a bare name.
  // An unknown console accepts none.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"snes", "game.sfc", true},    {"snes", "dir.x/GAME.Sfc", true}, {"snes", "game.bin", false},
      {"snes", "game", false},       {"snes", ".sfc", false},          {"snes", "dir.sfc/game", false},
      {"snes", "game.sfc.", false},  {"snes", "game.\xff", false},     {"unknown", "game.sfc", false},
      {"3ds", "a/b/game.CCI", true},
  };
  for (const auto& [console, entrypoint, allowed] : cases) {
    InstallManifest m = manifest_of(game_a, {rom()}, entrypoint, 'a', console);
    EXPECT_EQ(entrypoint_extension_allowed(m), allowed) << console << " " << entrypoint;
  }
}

TEST_F(Verify, DeletionOnlyAfterVerification) {
  const Built built = build({{"game.sfc", "rom"}}, "game.sfc");
  const std::string relative = built.receipt.installation.relative_path;
  Installation other = built.receipt.installation;
  // Only the installation time differs from the receipt, and that is enough to refuse deletion.
  other.installed_at = "later";
  EXPECT_EQ(code_of(delete_verified_installation_dir(store(), data(), relative, other)), "INSTALLATION_CHANGED");
  // Same size, other bytes: deletion needs the full check, which hashes, since the quick one would
  // let this pass.
  write_file(built.folder / "content" / "game.sfc", "ROM");
  EXPECT_EQ(code_of(delete_verified_installation_dir(store(), data(), relative, std::nullopt)), "INSTALLATION_CHANGED");
  EXPECT_TRUE(fs::exists(built.folder / "content" / "game.sfc"));

  write_file(built.folder / "content" / "game.sfc", "rom");
  EXPECT_EQ(code_of(delete_verified_installation_dir(store(), data(), relative, built.receipt.installation)), "");
  EXPECT_FALSE(fs::exists(built.folder));
  EXPECT_EQ(tree(data() / "staging"), std::vector<std::string>{});
}

}  // namespace
}  // namespace launcher::install
