/*
 * Runs whole installations against a temporary library and checks what each outcome leaves behind:
 * the job's status, the installation row, the receipt, the staging folder and the downloads. A
 * typical test queues a job with prepare, which also puts the downloaded parts in place, disturbs
 * one thing, calls install and compares the error code and the folders. Success ends with the
 * files and receipt in the job's own folder, a committed row and the downloads gone. Failures at
 * different stages leave different traces, and the tests pin down which ones, since a later run
 * has to start from them.
 */
#include <cstring>
#include <thread>

#include "support/install_fixture.hpp"

namespace launcher::install {
namespace {

using namespace install_fixture;

// A 3DS NCCH partition whose ExeFS and RomFS are plaintext although its flags claim encryption.
std::string plaintext_ncch() {
  std::string bytes(4096, '\0');
  const auto put = [&bytes](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  std::memcpy(&bytes[0x100], "NCCH", 4);
  put(0x118, 0x0004000000123400, 8);
  bytes[0x18B] = 1;
  bytes[0x18F] = 0x21;
  put(0x1A0, 4, 4);
  put(0x1A4, 1, 4);
  put(0x1B0, 6, 4);
  put(0x1B4, 2, 4);
  std::memcpy(&bytes[0x800], ".code", 5);
  std::memcpy(&bytes[0xC00], "IVFC", 4);
  return bytes;
}

class InstallJob : public InstallTest {
 protected:
  // An empty list means that the run cleaned up after itself, whether it succeeded or failed.
  std::vector<std::string> staging() const { return tree(data() / "staging"); }
};

TEST_F(InstallJob, FreshInstallationCommitsAndRemovesTheDownloads) {
  // Subscribed before the job runs, so that the event published during install is waiting in the
  // receiver afterwards.
  auto receiver = events.subscribe();
  const std::string job = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
  const auto installed = install(job);
  ASSERT_EQ(code_of(installed), "");

  EXPECT_EQ(library.status_of(job), "ready|NULL");
  EXPECT_EQ(row_of(game_a), *installed);
  EXPECT_EQ(installed->relative_path, "installations/" + game_a + "/" + job);
  // 20 is the length of "snes cartridge bytes", the content that rom() supplies by default.
  EXPECT_EQ(installed->files, (std::vector<InstalledFile>{{"game.sfc", 20, sha256_of("snes cartridge bytes")}}));
  EXPECT_EQ(tree(folder_of(game_a, job)), (std::vector<std::string>{"content", "content/game.sfc", "receipt.json"}));
  EXPECT_EQ(receipt_of(folder_of(game_a, job)).installation, *installed);
  EXPECT_FALSE(fs::exists(data() / "downloads" / job));
  EXPECT_EQ(staging(), std::vector<std::string>{});

  // The deadline is the present moment, so the event has to be queued already when install
  // returns; nothing is waited for.
  const auto event = receiver.recv(runtime::StopSignal{}, runtime::Clock::now());
  ASSERT_TRUE(event);
  const auto* changed = std::get_if<DownloadStateChanged>(&std::get<DownloadManagerEvent>(*event));
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->job.status, DownloadStatus::installing);
}

// The refusal comes before the job moves to "installing": status stays "verifying" and nothing is
// staged. Compare FailedExtractionLeavesNoStaging, where the downloads pass this check and the
// status has moved on.
TEST_F(InstallJob, DownloadsMustMatchTheirRecordsAndTheManifest) {
  struct Case {
    const char* name;
    std::function<void(const std::string& job)> tamper;
  };
  const std::vector<Case> cases = {
      {"one byte longer",
       [&](const std::string& job) { write_file(data() / "downloads" / job / "rom.part", rom().bytes + "x"); }},
      {"same size, other bytes",
       [&](const std::string& job) {
         // Keeping the length equal leaves the digest as the one thing that can reveal the change.
         write_file(data() / "downloads" / job / "rom.part", std::string(rom().bytes.size(), 'z'));
       }},
      {"record without digest",
       [&](const std::string& job) {
         // The file itself is intact here and in the next case; a record that lacks a value is
         // refused just like one that disagrees.
         library.sql("UPDATE download_artifacts SET sha256=NULL WHERE job_id='" + job + "'");
       }},
      {"record without total",
       [&](const std::string& job) {
         library.sql("UPDATE download_artifacts SET total_bytes=NULL WHERE job_id='" + job + "'");
       }},
  };
  for (const auto& c : cases) {
    const std::string job = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
    c.tamper(job);
    EXPECT_EQ(code_of(install(job)), "INSTALLATION_CHANGED") << c.name;
    EXPECT_EQ(library.status_of(job), "verifying|NULL") << c.name;
    EXPECT_EQ(staging(), std::vector<std::string>{}) << c.name;
    // Takes the refused job out of "verifying" before the next case prepares another job for the
    // same game.
    library.force_status(job, "canceled");
  }
}

TEST_F(InstallJob, PausedJobIsRefusedWithNothingChanged) {
  const std::string job = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
  library.force_status(job, "paused");
  const auto before = tree(data());
  EXPECT_EQ(code_of(install(job)), "INSTALLATION_CHANGED");
  EXPECT_EQ(library.status_of(job), "paused|NULL");
  auto after = tree(data());
  // A refused run may still create the lock and the installations folder, so both are dropped from
  // the comparison. Everything else under the data folder, downloads included, must be listed as
  // before.
  std::erase_if(after,
                [](const std::string& path) { return path.starts_with("locks") || path.starts_with("installations"); });
  EXPECT_EQ(after, before);
}

TEST_F(InstallJob, ArtifactWithoutSizeAndDigestInstalls) {
  Artifact artifact = rom();
  // Set before the artifact is passed on, because the same value feeds both the manifest and the
  // prepared download.
  artifact.manifest_has_size_and_digest = false;
  const std::string job = prepare(manifest_of(game_a, {artifact}, "game.sfc"), {artifact});
  EXPECT_EQ(code_of(install(job)), "");
}

TEST_F(InstallJob, TwoArtifactsWritingOnePathFailInExtraction) {
  const fs::path scratch = library.root() / "zip";
  // GAME.sfc in the archive and game.sfc from rom() differ in case alone. A case-sensitive file
  // system would keep both, so the clash has to be found by the installer.
  write_file(scratch / "GAME.sfc", "two");
  // Needs the zip program on the test machine. Changing into the folder first stores the bare name
  // GAME.sfc in the archive instead of a path.
  ASSERT_EQ(std::system(("cd '" + scratch.string() + "' && zip -q pack.zip GAME.sfc").c_str()), 0);
  const std::vector<Artifact> artifacts = {rom("one"),
                                           {"second", "pack.zip", read_file(scratch / "pack.zip"), ArchiveFormat::zip}};
  const std::string job = prepare(manifest_of(game_a, artifacts, "game.sfc"), artifacts);
  EXPECT_NE(code_of(install(job)), "");
  EXPECT_EQ(staging(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(data() / "downloads" / job / "second.part")) << "downloads are kept for another run";
}

TEST_F(InstallJob, PlaintextImageIsMarkedAndCiaLeftAlone) {
  const auto handheld = store_fixture::game(4, "Delta", "3ds");
  // The handheld game has to be in the catalog before a manifest can be queued for it; the
  // snapshot lists Alpha as well.
  ASSERT_TRUE(store::apply_catalog_snapshot(
      store(), store_fixture::snapshot({store_fixture::game(1, "Alpha"), handheld}, 'b'), "2026-01-02T00:00:00Z"));
  const std::string image = plaintext_ncch();
  // Identical bytes under two names, so a difference in the outcome can come only from how the
  // installer treats the file, not from its content.
  const std::vector<Artifact> artifacts = {{"card", "game.3ds", image}, {"package", "update.cia", image}};
  const std::string job = prepare(manifest_of(handheld.id, artifacts, "game.3ds", 'a', "3ds"), artifacts);
  const auto installed = install(job);
  ASSERT_EQ(code_of(installed), "");
  const fs::path content = folder_of(handheld.id, job) / "content";
  const std::string marked = read_file(content / "game.3ds");
  EXPECT_NE(marked, image);
  EXPECT_EQ(read_file(content / "update.cia"), image);
  // The recorded digest is that of the marked image, so marking has to happen before hashing. A
  // digest of the downloaded bytes would not match the file in the installation folder.
  EXPECT_EQ(installed->files.at(0).sha256, sha256_of(marked));
  EXPECT_EQ(installed->files.at(1).sha256, sha256_of(image));
  EXPECT_EQ(receipt_of(folder_of(handheld.id, job)).installation, *installed);
}

TEST_F(InstallJob, CommitFailureIsPendingAndTheNextRunResumes) {
  const std::string job = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
  break_commits();
  const auto pending = install(job);
  EXPECT_EQ(code_of(pending), "INSTALL_COMMIT_PENDING");
  EXPECT_EQ(pending.error().message,
            "Os arquivos estão completos, mas o registro da instalação falhou. Reabra o aplicativo para recuperar a "
            "operação.");
  // The receipt is in the final folder while the row is missing: the files move into place first
  // and the database commit comes last. That order is what gives the next run something to resume
  // from.
  EXPECT_TRUE(fs::exists(folder_of(game_a, job) / "receipt.json"));
  EXPECT_EQ(row_of(game_a), std::nullopt);
  EXPECT_EQ(staging(), std::vector<std::string>{});
  mend_commits();
  // "error" is one of the statuses from which a commit is accepted, so the resumed run can finish
  // and then remove the downloads.
  library.force_status(job, "error");

  const auto resumed = install(job);
  ASSERT_EQ(code_of(resumed), "");
  EXPECT_EQ(library.status_of(job), "ready|NULL");
  EXPECT_EQ(row_of(game_a), *resumed);
  EXPECT_FALSE(fs::exists(data() / "downloads" / job));
}

TEST_F(InstallJob, FolderInPlaceWithAnotherJobsReceiptIsRefused) {
  const std::string first = installed(game_a);
  const std::string second = prepare(manifest_of(game_a, {rom()}, "game.sfc", 'b'), {rom()});
  fs::create_directories(data() / "installations" / game_a / second);
  // The copy is complete, but its receipt names the first job. A folder at the right path is
  // therefore not enough to be adopted as the result of the second job.
  fs::copy(folder_of(game_a, first), folder_of(game_a, second), fs::copy_options::recursive);
  EXPECT_EQ(code_of(install(second)), "INSTALLATION_CHANGED");
  EXPECT_EQ(library.status_of(second), "verifying|NULL");
}

TEST_F(InstallJob, UpdateReplacesThePreviousFolderUnlessItWasModified) {
  const std::string first = installed(game_a);
  const std::string second = installed(game_a, {rom("second revision")}, "game.sfc", 'b');
  EXPECT_FALSE(fs::exists(folder_of(game_a, first)));
  EXPECT_EQ(row_of(game_a)->relative_path, "installations/" + game_a + "/" + second);

  // One file that the receipt doesn't list makes the old folder count as modified. The error that
  // follows concerns its removal: the third installation is already committed, so callers can't
  // read this code as "nothing was installed".
  write_file(folder_of(game_a, second) / "content" / "extra.txt", "mine");
  const std::string third = prepare(manifest_of(game_a, {rom("third")}, "game.sfc", 'c'), {rom("third")});
  EXPECT_EQ(code_of(install(third)), "INSTALLATION_CHANGED");
  EXPECT_EQ(row_of(game_a)->relative_path, "installations/" + game_a + "/" + third) << "the new one stays committed";
  EXPECT_EQ(library.status_of(third), "ready|NULL");
  EXPECT_TRUE(fs::exists(folder_of(game_a, second) / "content" / "extra.txt"));
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

// A stop asked for as soon as the job reports "installing" lands during extraction or hashing.
TEST_F(InstallJob, StopDuringExtractionKeepsDownloadsAndLeavesNoStaging) {
  // 32 MiB gives the stop time to arrive while the job is still working; a tiny file could be
  // finished first.
  const Artifact big = rom(std::string(32 * 1024 * 1024, 'r'));
  const std::vector<std::pair<download::StopMode, std::string>> cases = {
      {download::StopMode::pause, "DOWNLOAD_PAUSED"}, {download::StopMode::cancel, "DOWNLOAD_CANCELED"}};
  for (const auto& [mode, code] : cases) {
    const std::string job = prepare(manifest_of(game_a, {big}, "game.sfc"), {big});
    auto [sender, control] = download::JobControl::create();
    // Comes after prepare, so its events aren't seen, and before install, so the "installing"
    // event isn't missed.
    auto receiver = events.subscribe();
    std::thread stopper([&, mode = mode] {
      // Blocks without a deadline until install publishes an event; the thread can be joined only
      // after that.
      static_cast<void>(receiver.recv(runtime::StopSignal{}));
      sender.stop(mode);
    });
    EXPECT_EQ(code_of(install(job, control)), code);
    stopper.join();
    EXPECT_EQ(staging(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(data() / "downloads" / job / "rom.part"));
    EXPECT_EQ(row_of(game_a), std::nullopt);
    // Puts the job back to a status that install accepts, which also shows that the kept downloads
    // are still good enough for a full run.
    library.force_status(job, "verifying");
    EXPECT_EQ(code_of(install(job)), "") << "a later run extracts again";
    // The second case expects no row for the same game, so the job and the installation of this
    // one have to go first.
    clear_job(job);
    ASSERT_TRUE(uninstall_game(store(), data(), game_a));
  }
}

TEST_F(InstallJob, FailedExtractionLeavesNoStaging) {
  // The bytes match their own size and digest, so the download check passes and the failure arises
  // when they are opened as a zip. That is why the status is already "installing".
  const Artifact broken{"rom", "game.zip", "not a zip at all", ArchiveFormat::zip};
  const std::string job = prepare(manifest_of(game_a, {broken}, "game.sfc"), {broken});
  EXPECT_EQ(code_of(install(job)), "INVALID_ARCHIVE");
  EXPECT_EQ(staging(), std::vector<std::string>{});
  EXPECT_EQ(library.status_of(job), "installing|NULL");
}

}  // namespace
}  // namespace launcher::install
