/*
 * Tests how installed games survive operations that stop halfway, and how uninstall and cleanup
 * refuse folders they do not recognize. Each test builds a state on disk and in the store, for
 * instance by making a commit fail or by moving a folder into the trash by hand. It then calls one
 * operation and compares the error code, where an empty string means success, with the files and
 * rows left behind. The launch check serves throughout as proof that a game is still usable.
 */
#include "install/install_internal.hpp"
#include "support/install_fixture.hpp"

namespace launcher::install {
namespace {

using namespace install_fixture;

class Recovery : public InstallTest {
 public:
  std::string launch_check(const std::string& game) {
    return code_of(load_verified_installation(store(), data(), game));
  }

  // Runs one recovery pass and flattens each failure to "item CODE", in the order reported, so a
  // test compares the whole result at once. If the pass itself fails, the expectation records it
  // and the loop runs over an empty list.
  std::vector<std::string> sweep() {
    const auto failures = recover_installations(store(), data());
    EXPECT_TRUE(failures);
    std::vector<std::string> items;
    for (const auto& failure : failures.value_or(std::vector<RecoveryFailure>{})) {
      items.push_back(failure.item + " " + failure.error.code);
    }
    return items;
  }

  // A job whose folder is in place but whose commit failed, left "error" as the download manager does.
  std::string pending(const std::string& game, const Artifact& artifact = rom()) {
    const std::string job = prepare(manifest_of(game, {artifact}, "game.sfc"), {artifact});
    break_commits();
    EXPECT_EQ(code_of(install(job)), "INSTALL_COMMIT_PENDING");
    // Commits work again from here, so whatever the test runs next can finish the job.
    mend_commits();
    library.force_status(job, "error");
    return job;
  }

  // An uninstall stopped between its move to the trash and the deletion of the row.
  void move_to_trash(const std::string& game, const std::string& job) {
    fs::create_directories(data() / "trash");
    fs::rename(folder_of(game, job), data() / "trash" / job);
  }
};

TEST_F(Recovery, LaunchCheck) {
  const auto missing = load_verified_installation(store(), data(), game_a);
  EXPECT_EQ(missing.error(), (LauncherError{"GAME_NOT_INSTALLED", "Instale este jogo antes de jogar."}));
  const std::string job = installed(game_a);
  EXPECT_EQ(launch_check(game_a), "");
  // The replacement has the same length as the ROM, 20 bytes, so a check of sizes accepts it.
  // "short" has 5 bytes and is refused.
  write_file(folder_of(game_a, job) / "content" / "game.sfc", std::string(rom().bytes.size(), 'x'));
  EXPECT_EQ(launch_check(game_a), "") << "sizes only";
  write_file(folder_of(game_a, job) / "content" / "game.sfc", "short");
  EXPECT_EQ(launch_check(game_a), "INSTALLATION_CHANGED");
}

TEST_F(Recovery, UninstallChecksBeforeMoving) {
  const auto empty = tree(data());
  EXPECT_EQ(code_of(uninstall_game(store(), data(), game_a)), "") << "not installed";
  auto after = tree(data());
  // Uninstall may leave lock files even when there is nothing to remove, so these entries are
  // dropped before the trees are compared.
  std::erase_if(after, [](const std::string& path) { return path.starts_with("locks"); });
  EXPECT_EQ(after, empty);

  const std::string job = installed(game_a);
  {
    // The session holds the game's lock until the closing brace. Were it to live longer, the later
    // uninstalls would report a busy game too.
    auto session = lock_game(data(), game_a);
    EXPECT_EQ(code_of(uninstall_game(store(), data(), game_a)), "INSTALLATION_BUSY");
  }
  write_file(folder_of(game_a, job) / "content" / "extra", "x");
  EXPECT_EQ(code_of(uninstall_game(store(), data(), game_a)), "INSTALLATION_CHANGED");
  fs::remove(folder_of(game_a, job) / "content" / "extra");
  // A folder already in the trash under the job's name also stops the uninstall, and the receipt
  // still in place shows that nothing was moved.
  fs::create_directories(data() / "trash" / job);
  EXPECT_EQ(code_of(uninstall_game(store(), data(), game_a)), "INSTALLATION_CHANGED");
  EXPECT_TRUE(fs::exists(folder_of(game_a, job) / "receipt.json"));
  // Removes only an empty folder and throws otherwise, so this also shows that the refused
  // uninstall put nothing in it.
  fs::remove(data() / "trash" / job);

  EXPECT_EQ(code_of(uninstall_game(store(), data(), game_a)), "");
  EXPECT_EQ(row_of(game_a), std::nullopt);
  // The game's own folder stays, now empty; only the job's folder inside it goes.
  EXPECT_EQ(tree(data() / "installations"), std::vector<std::string>{game_a});
  EXPECT_EQ(tree(data() / "trash"), std::vector<std::string>{});
  EXPECT_EQ(tree(data() / "staging"), std::vector<std::string>{});
}

TEST_F(Recovery, ClearedJobKeepsTheGameUsable) {
  const std::string first = installed(game_a);
  clear_job(first);
  EXPECT_EQ(launch_check(game_a), "");
  const std::string second = installed(game_a, {rom("new revision")}, "game.sfc", 'b');
  EXPECT_FALSE(fs::exists(folder_of(game_a, first))) << "the update removed the cleared job's folder";
  clear_job(second);
  EXPECT_EQ(code_of(uninstall_game(store(), data(), game_a)), "");
  EXPECT_FALSE(fs::exists(folder_of(game_a, second)));
}

TEST_F(Recovery, DiscardOnlyUncommittedFolders) {
  EXPECT_EQ(
      code_of(discard_uncommitted_install(store(), data(), prepare(manifest_of(game_b, {rom()}, "game.sfc"), {rom()}))),
      "")
      << "no folder";
  const std::string committed = installed(game_a);
  // This folder has a row in the store, so discarding it is refused and it stays on disk.
  EXPECT_EQ(code_of(discard_uncommitted_install(store(), data(), committed)), "INSTALLATION_CHANGED");
  EXPECT_TRUE(fs::exists(folder_of(game_a, committed)));

  // The second commit fails while the first installation keeps its row, so the game still launches
  // once the new folder is discarded.
  const std::string uncommitted = pending(game_a, rom("second"));
  EXPECT_EQ(code_of(discard_uncommitted_install(store(), data(), uncommitted)), "");
  EXPECT_FALSE(fs::exists(folder_of(game_a, uncommitted)));
  EXPECT_EQ(launch_check(game_a), "");
}

TEST_F(Recovery, SweepFinishesInterruptedOperations) {
  const std::string committed = pending(game_a);
  // The state of a launcher that stopped during the commit: the folder is in place, the job still
  // "installing" and the row absent. The sweep finishes the commit.
  library.force_status(committed, "installing");
  const std::string restored = installed(game_b);
  // The row still names this installation, so the sweep moves the folder back instead of
  // completing the uninstall.
  move_to_trash(game_b, restored);
  fs::create_directories(data() / "staging" / "leftover" / "deep");
  write_file(data() / "staging" / "leftover" / "deep" / "file", "x");

  EXPECT_EQ(sweep(), std::vector<std::string>{});
  EXPECT_EQ(library.status_of(committed), "ready|NULL");
  EXPECT_EQ(launch_check(game_a), "");
  EXPECT_FALSE(fs::exists(data() / "downloads" / committed));
  EXPECT_EQ(launch_check(game_b), "");
  EXPECT_EQ(tree(data() / "trash"), std::vector<std::string>{});
  EXPECT_EQ(tree(data() / "staging"), std::vector<std::string>{});
}

TEST_F(Recovery, SweepDeletesStaleFolders) {
  // An update whose cleanup failed leaves the previous folder beside the committed one.
  for (const bool cleared : {false, true}) {
    const std::string previous = installed(game_a, {rom()}, "game.sfc", 'a');
    // The extra file makes the old folder differ from its receipt, so the update commits the new
    // revision but refuses to delete the old one. Taking the file away again lets the sweep delete
    // that folder.
    write_file(folder_of(game_a, previous) / "content" / "extra", "x");
    const std::string current = prepare(manifest_of(game_a, {rom("b")}, "game.sfc", 'b'), {rom("b")});
    EXPECT_EQ(code_of(install(current)), "INSTALLATION_CHANGED");
    fs::remove(folder_of(game_a, previous) / "content" / "extra");
    if (cleared) clear_job(previous);
    EXPECT_EQ(sweep(), std::vector<std::string>{}) << cleared;
    EXPECT_FALSE(fs::exists(folder_of(game_a, previous))) << cleared;
    EXPECT_EQ(launch_check(game_a), "") << cleared;
    // Leaves the game uninstalled, so the second round starts from the same state as the first.
    ASSERT_TRUE(uninstall_game(store(), data(), game_a));
  }

  const std::string canceled = pending(game_a);
  // The same folder would be committed under the status "error"; a canceled job has its folder
  // deleted instead.
  library.force_status(canceled, "canceled");
  const std::string ready = installed(game_b);
  write_file(data() / "downloads" / ready / "rom.part", "left after the commit");
  // Names that belong to no game or job are left where they are and are not reported as failures.
  fs::create_directories(data() / "installations" / "not-a-game" / "x");
  fs::create_directories(data() / "trash" / "not-a-job");
  EXPECT_EQ(sweep(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder_of(game_a, canceled)));
  EXPECT_FALSE(fs::exists(data() / "downloads" / ready));
  EXPECT_TRUE(fs::exists(data() / "installations" / "not-a-game" / "x"));
  EXPECT_TRUE(fs::exists(data() / "trash" / "not-a-job"));
}

TEST_F(Recovery, ClearedUninstallInTheTrashIsMovedBack) {
  const std::string job = installed(game_a);
  clear_job(job);
  move_to_trash(game_a, job);
  EXPECT_EQ(sweep(), std::vector<std::string>{});
  EXPECT_EQ(launch_check(game_a), "");

  ASSERT_TRUE(uninstall_game(store(), data(), game_a));
  const std::string second = installed(game_a);
  move_to_trash(game_a, second);
  // With the row gone the uninstall counts as decided, so the sweep deletes the trash instead of
  // moving it back as above.
  ASSERT_TRUE(delete_installation_row(store(), game_a, "installations/" + game_a + "/" + second));
  clear_job(second);
  EXPECT_EQ(sweep(), std::vector<std::string>{});
  EXPECT_EQ(tree(data() / "trash"), std::vector<std::string>{}) << "no row: the trash is deleted";
}

TEST_F(Recovery, SweepSkipsWhatItCannotRecover) {
  std::vector<CatalogGame> games;
  for (int n = 1; n <= 5; ++n) games.push_back(store_fixture::game(n, "Game " + std::to_string(n)));
  ASSERT_TRUE(store::apply_catalog_snapshot(store(), store_fixture::snapshot(games, 'b'), "2026-01-02T00:00:00Z"));

  const std::string modified = pending(games[0].id);
  write_file(folder_of(games[0].id, modified) / "content" / "game.sfc", "mine");
  const std::string bad_trash = installed(games[1].id);
  move_to_trash(games[1].id, bad_trash);
  write_file(data() / "trash" / bad_trash / "content" / "extra", "x");
  const std::string locked = pending(games[2].id);
  const std::string good = pending(games[3].id);
  const std::string other_receipt = installed(games[4].id);
  fs::create_directories(data() / "trash" / other_receipt);
  // The trash entry carries the fifth game's job name but the fourth game's receipt, so the two
  // disagree and the entry is reported.
  fs::copy(folder_of(games[3].id, good), data() / "trash" / other_receipt, fs::copy_options::recursive);

  LockHolderProcess holder(data() / "locks" / (games[2].id + ".lock"));
  const auto before = tree(data());
  // The job in "good" was set up between the last two failures and is missing from the list: a
  // failure does not keep the sweep from recovering the rest.
  EXPECT_EQ(sweep(),
            (std::vector<std::string>{modified + " INSTALLATION_CHANGED", bad_trash + " INSTALLATION_CHANGED",
                                      locked + " INSTALLATION_BUSY", other_receipt + " INSTALLATION_CHANGED"}));
  holder.release();
  EXPECT_EQ(library.status_of(modified).substr(0, 6), "error|");
  EXPECT_EQ(read_file(folder_of(games[0].id, modified) / "content" / "game.sfc"), "mine");
  EXPECT_TRUE(fs::exists(data() / "trash" / bad_trash / "content" / "extra"));
  EXPECT_EQ(library.status_of(locked).substr(0, 6), "error|");
  EXPECT_TRUE(fs::exists(folder_of(games[2].id, locked)));
  EXPECT_EQ(library.status_of(good), "ready|NULL");
  EXPECT_EQ(launch_check(games[3].id), "");
}

}  // namespace
}  // namespace launcher::install
