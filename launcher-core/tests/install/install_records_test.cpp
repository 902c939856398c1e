/*
 * Tests the pieces that an installation is recorded with, one at a time and without running a job:
 * the database row, the receipt file, the path probe and the lock held per game. The row tests
 * queue a job, force its status and commit a hand-built receipt, which succeeds only if the status
 * allows it and the manifest is the queued one. The receipt tests write and read receipt.json in a
 * real folder. The lock tests compete for one game from the same thread, another thread and
 * another process.
 */
#include <sys/stat.h>

#include <thread>

#include "install/install_internal.hpp"
#include "support/install_fixture.hpp"

namespace launcher::install {
namespace {

using namespace install_fixture;

class InstallRecords : public InstallTest {
 protected:
  // A receipt for a job of game A (not yet in the queue), with one file.
  Receipt receipt_for(const std::string& job, char revision_digit = 'a') const {
    const auto m = manifest_of(game_a, {rom()}, "game.sfc", revision_digit);
    return {job,
            {game_a,
             m.revision,
             m,
             "installations/" + game_a + "/" + job,
             {{"game.sfc", 20, sha256_of("x")}},
             "2026-01-01T00:00:00+00:00"},
            {"saves", "saves/slot"}};
  }

  // Queues the job without preparing any download; its status is then forced by the test.
  std::string enqueued(char revision_digit = 'a') {
    return library.enqueue(manifest_of(game_a, {rom()}, "game.sfc", revision_digit)).id;
  }
};

// A job that was paused or failed can still be committed, which lets an interrupted installation
// be completed later. Jobs that are finished, canceled or not yet downloaded are refused, with
// status and table untouched.
TEST_F(InstallRecords, CommitByJobStatus) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"ready", "INSTALLATION_CHANGED"},
                                                                  {"canceled", "INSTALLATION_CHANGED"},
                                                                  {"queued", "INSTALLATION_CHANGED"},
                                                                  {"downloading", "INSTALLATION_CHANGED"},
                                                                  {"error", ""},
                                                                  {"paused", ""},
                                                                  {"verifying", ""},
                                                                  {"installing", ""}};
  for (const auto& [status, code] : cases) {
    const std::string job = enqueued();
    library.force_status(job, status);
    const std::string before = library.status_of(job);
    EXPECT_EQ(code_of(commit_installation(store(), receipt_for(job))), code) << status;
    if (code.empty()) {
      EXPECT_EQ(library.status_of(job), "ready|NULL") << status;
      EXPECT_EQ(row_of(game_a), receipt_for(job).installation) << status;
      // Artifact rows refer to jobs through job_id, so they are deleted before the jobs. Clearing
      // everything lets the next status start with an empty queue and no row for the game.
      library.sql("DELETE FROM installations; DELETE FROM download_artifacts; DELETE FROM download_jobs");
    } else {
      EXPECT_EQ(library.status_of(job), before) << status;
      EXPECT_EQ(library.sql("SELECT count(*) FROM installations"), std::vector<std::string>{"0"}) << status;
      library.sql("DELETE FROM download_artifacts; DELETE FROM download_jobs");
    }
  }
}

TEST_F(InstallRecords, CommitReplacesTheRowAndRefusesAnotherManifestOrAMissingJob) {
  const std::string first = enqueued('a');
  library.force_status(first, "installing");
  ASSERT_TRUE(commit_installation(store(), receipt_for(first, 'a')));
  const std::string second = enqueued('b');
  library.force_status(second, "installing");

  // The receipt names the second job, queued with revision b, but carries the manifest of revision
  // c. The job's id alone doesn't authorise a commit.
  Receipt other_manifest = receipt_for(second, 'c');
  EXPECT_EQ(code_of(commit_installation(store(), other_manifest)), "INSTALLATION_CHANGED");
  // An unknown job is reported as a database error, unlike a known job in the wrong state. The
  // check after it shows that both failures left the first row in place.
  EXPECT_EQ(code_of(commit_installation(store(), receipt_for("00000000-0000-4000-8000-00000000dead"))),
            "DATABASE_ERROR");
  EXPECT_EQ(row_of(game_a), receipt_for(first).installation);

  ASSERT_TRUE(commit_installation(store(), receipt_for(second, 'b')));
  EXPECT_EQ(row_of(game_a), receipt_for(second, 'b').installation);
  // The table keeps one row for the game, so the second commit replaced the first instead of
  // adding to it.
  EXPECT_EQ(library.sql("SELECT count(*) FROM installations"), std::vector<std::string>{"1"});
}

TEST_F(InstallRecords, RowReadAndDeletion) {
  EXPECT_EQ(row_of(game_a), std::nullopt);
  const std::string job = enqueued();
  library.force_status(job, "installing");
  const Receipt receipt = receipt_for(job);
  ASSERT_TRUE(commit_installation(store(), receipt));

  // Deletion needs both the game and the path to match the row: first the path is wrong, then the
  // game. This keeps a caller with an outdated path from deleting the row of a newer installation.
  EXPECT_EQ(code_of(delete_installation_row(store(), game_a, "installations/" + game_a + "/other")),
            "INSTALLATION_CHANGED");
  EXPECT_EQ(code_of(delete_installation_row(store(), game_b, receipt.installation.relative_path)),
            "INSTALLATION_CHANGED");
  EXPECT_TRUE(row_of(game_a));
  EXPECT_TRUE(delete_installation_row(store(), game_a, receipt.installation.relative_path));
  EXPECT_EQ(row_of(game_a), std::nullopt);

  // The first commit left the job "ready", a status from which a commit is refused, so it is set
  // back before the row is created again.
  library.force_status(job, "installing");
  ASSERT_TRUE(commit_installation(store(), receipt));
  // Valid JSON of the wrong shape: a number where a file entry belongs. Reading must fail rather
  // than return an installation with files missing.
  library.sql("UPDATE installations SET files_json='[1]'");
  EXPECT_EQ(code_of(read_installation(store(), game_a)), "DATABASE_ERROR");
}

TEST_F(InstallRecords, ReceiptFileLimitsAndFields) {
  const fs::path folder = data() / "receipt";
  fs::create_directories(folder);
  const Receipt receipt = receipt_for("job");
  ASSERT_TRUE(write_receipt(install_fixture::opened_folder(folder), receipt));
  EXPECT_EQ(receipt_of(folder), receipt);
  const std::string written = read_file(folder / "receipt.json");
  // The directories come last in the text, right before the closing brace. The third case below
  // relies on that brace being the final character.
  EXPECT_NE(written.find(R"("directories":["saves","saves/slot"]})"), std::string::npos) << written;
  EXPECT_EQ(written.find(' '), std::string::npos) << "compact form";
  EXPECT_EQ(code_of(write_receipt(install_fixture::opened_folder(folder), receipt)), "FILESYSTEM_ERROR")
      << "never over an existing receipt";

  // Trailing spaces are harmless in JSON, so they bring the receipt to exactly the limit, which is
  // accepted, and then to one byte more, which is refused. The last case swaps the closing brace
  // for an unknown field and a new brace, and unknown fields are an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {written + std::string(max_receipt_bytes - written.size(), ' '), ""},
      {written + std::string(max_receipt_bytes - written.size() + 1, ' '), "INSTALLATION_CHANGED"},
      {written.substr(0, written.size() - 1) + R"(,"extra":1})", "INVALID_DATA"},
  };
  for (const auto& [bytes, code] : cases) {
    write_file(folder / "receipt.json", bytes);
    // A failure prints the length, since the padded receipts are too long to be readable.
    EXPECT_EQ(code_of(read_receipt(install_fixture::opened_folder(folder))), code) << bytes.size();
  }
  fs::remove(folder / "receipt.json");
  EXPECT_EQ(code_of(read_receipt(install_fixture::opened_folder(folder))), "FILESYSTEM_ERROR");
  // The link's target doesn't exist, yet the code differs from that of a missing receipt: the link
  // itself is refused and not followed.
  fs::create_symlink(folder / "elsewhere", folder / "receipt.json");
  EXPECT_EQ(code_of(read_receipt(install_fixture::opened_folder(folder))), "UNSAFE_MANAGED_PATH");
}

TEST_F(InstallRecords, PathProbe) {
  fs::create_directories(data() / "a");
  write_file(data() / "a" / "file", "x");
  fs::create_symlink(data() / "nowhere", data() / "dangling");
  // A dangling link counts as existing because the entry is examined and not its target. Below a
  // regular file, the answer is a plain false instead of an error.
  EXPECT_EQ(path_exists(data() / "dangling"), true);
  EXPECT_EQ(path_exists(data() / "missing"), false);
  EXPECT_EQ(path_exists(data() / "a" / "file" / "below"), false);
}

TEST_F(InstallRecords, GameLockAcrossThreadsAndProcesses) {
  {
    auto first = lock_game(data(), game_a);
    ASSERT_TRUE(first);
    std::string other_thread;
    // A second thread of the same process must be refused too, which a lock owned by the process
    // as a whole wouldn't do. Joining at once makes other_thread ready to read on the next line.
    std::thread([&] { other_thread = code_of(lock_game(data(), game_a)); }).join();
    EXPECT_EQ(other_thread, "INSTALLATION_BUSY");
    EXPECT_EQ(lock_game(data(), game_a).error().message,
              "Outra operação está usando este jogo. Aguarde sua conclusão.");
    EXPECT_TRUE(lock_game(data(), game_b)) << "games are independent";
  }
  EXPECT_TRUE(lock_game(data(), game_a)) << "dropping the guard releases";

  // Every guard taken above has been dropped by now, so the other process can take the file. Its
  // path has to be the one lock_game uses, or the two wouldn't compete.
  LockHolderProcess holder(data() / "locks" / (game_a + ".lock"));
  EXPECT_EQ(code_of(lock_game(data(), game_a)), "INSTALLATION_BUSY");
  holder.release();
  EXPECT_TRUE(lock_game(data(), game_a)) << "the lock ends with its process";
}

TEST_F(InstallRecords, GameLockIdForms) {
  const std::string plain = "0123456789abcdef0123456789ABCDEF";
  const std::string braced = "{01234567-89ab-cdef-0123-456789abcdef}";
  // Three spellings of a UUID are accepted. The urn form gets an error code of its own, while text
  // that is no UUID, including a path that climbs out of the folder, gets another.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain, ""},
      {braced, ""},
      {"01234567-89ab-cdef-0123-456789abcdef", ""},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", "INVALID_INSTALLATION_PATH"},
      {"not-a-uuid", "INSTALLATION_CHANGED"},
      {"../../escape", "INSTALLATION_CHANGED"},
  };
  for (const auto& [id, code] : cases) {
    auto lock = lock_game(data(), id);
    EXPECT_EQ(code_of(lock), code) << id;
    // A refused id must not leave a lock file behind, so it has to be checked before the path is
    // opened.
    EXPECT_EQ(fs::exists(data() / "locks" / (id + ".lock")), code.empty()) << id;
  }
  // Both ids are the same UUID, with and without braces, but the lock goes by the text. Callers
  // exclude each other only when they spell the id alike.
  auto held = lock_game(data(), braced);
  EXPECT_TRUE(lock_game(data(), "01234567-89ab-cdef-0123-456789abcdef")) << "each form has its own file";
}

// The order of the files is part of an installation's value: the same two entries swapped compare
// as different, so code that rebuilds the list has to keep its order.
TEST_F(InstallRecords, InstallationsDifferByFileOrder) {
  Installation a = receipt_for("job").installation;
  a.files.push_back({"other.sfc", 1, sha256_of("y")});
  Installation b = a;
  std::swap(b.files[0], b.files[1]);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace launcher::install
