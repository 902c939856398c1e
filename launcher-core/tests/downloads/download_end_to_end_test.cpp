// A game queued against the catalog server ends installed and verified, through every real component:
// catalog sync, manifest fetch, the manager with its runner, transfer, extraction and installation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

#include "catalog/access.hpp"
#include "catalog/sync.hpp"
#include "downloads/download.hpp"
#include "queue/download_http.hpp"
#include "support/download_job_fixture.hpp"
#include "support/rar_samples.hpp"

namespace launcher::download {
namespace {

namespace fs = std::filesystem;
using download_job_fixture::EventLog;
using install_fixture::sha256_of;
using Digests = std::map<std::string, std::string>;  // installed path -> SHA-256

// What "rar5-solid.rar.exp" records for both members of the sample.
const std::string rar_member_crc = "crc32:c5b7e6a2";

// Eight digits with leading zeros let the result be compared as text with a recorded CRC, and the
// prefix keeps it apart from the SHA-256 values held in the same map.
std::string crc32_of(const std::string& bytes) {
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", crc);
  return "crc32:" + std::string(text);
}

// The assertion needs a function returning void, and on failure it leaves only this function: the
// caller carries on with the failure recorded. The command's output is discarded, so the message
// shows the command itself.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Every file under the folder by its '/'-relative path.
Digests digests_under(const fs::path& folder) {
  Digests digests;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The walk also yields folders such as "docs"; only files have a digest.
    if (entry.is_regular_file()) {
      digests[fs::relative(entry.path(), folder).generic_string()] =
          sha256_of(install_fixture::read_file(entry.path()));
    }
  }
  return digests;
}

// One game from both sides: the record and manifest are what the server hands out, and expected is
// what the installed content must hold at the end. Expected values are SHA-256 digests, except for
// RAR members, which carry a CRC-32.
struct Game {
  CatalogGame record;
  InstallManifest manifest;
  Digests expected;
};

// Plays the catalog server for the whole test. The helpers fill games_, manifests_ and files_, and
// answer reads them for each request; the test finishes filling them before it contacts the
// server.
class EndToEndTest : public download_job_fixture::JobTest {
 protected:
  EndToEndTest()
      : sources_(library.root() / "sources"), catalog_([this](const test_server::Request& r) { return answer(r); }) {
    fs::create_directories(sources_);
  }

  // An artifact file served at "/files/<name>" and its manifest entry.
  InstallArtifact artifact(const std::string& id, const fs::path& file, ArchiveFormat format) {
    // Size and digest describe the file as it is transferred, so for an archive they are those of
    // the packed bytes. Files are registered by bare name, so two artifacts with the same file
    // name would replace one another.
    const auto bytes = install_fixture::read_file(file);
    files_[file.filename().string()] = file;
    return {id,
            catalog_.url("/files/" + file.filename().string()),
            file.filename().string(),
            format,
            bytes.size(),
            sha256_of(bytes)};
  }

  Game game(int n, const std::string& console, const std::string& entrypoint) {
    auto record = store_fixture::game(n, "Jogo " + std::to_string(n), console);
    // Revision 'e' is also the letter answer builds the catalog snapshot with. The artifacts and
    // the expected digests stay empty for the test to fill in.
    return {record, {1, record.id, console, store_fixture::revision('e'), {}, entrypoint, 64 << 20}, {}};
  }

  // A folder of source files, packed by `pack` into an archive of the game.
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const auto dir = sources_ / name;
    for (const auto& [path, text] : files) install_fixture::write_file(dir / path, text);
    return dir;
  }

  void add(Game g) {
    // The manifest is turned into JSON here, so its artifacts must be complete: a later change to
    // the game would not reach the served text.
    manifests_[g.record.id] = json::write(g.manifest).value();
    games_.push_back(std::move(g));
  }

  test_server::Response answer(const test_server::Request& request) {
    // The comparison includes the query, so a catalog request for another platform falls through
    // to the 404.
    if (request.target == "/api/catalog?platform=windows-x86_64") {
      std::vector<CatalogGame> records;
      for (const auto& g : games_) records.push_back(g.record);
      return test_server::Response::json(json::write(store_fixture::snapshot(records, 'e')).value());
    }
    for (const auto& [id, body] : manifests_) {
      if (request.target == "/api/games/" + id + "/manifest") return test_server::Response::json(body);
    }
    if (request.target.starts_with("/files/")) {
      // Seven is the length of "/files/", so "/files/game.zip" looks up "game.zip". One ETag does
      // for all files because none changes during the test.
      const auto file = files_.find(request.target.substr(7));
      if (file != files_.end()) return test_server::serve_file(request, file->second, {.etag = "\"e2e\""});
    }
    return test_server::Response::text(404, "");
  }

  fs::path sources_;
  std::vector<Game> games_;
  std::map<std::string, std::string> manifests_;
  std::map<std::string, fs::path> files_;
  // Declared last, so it is destroyed first, while the containers its handler reads still exist.
  test_server::Server catalog_;
};

// Without the RAR samples the 7z game comes without its RAR artifact, and the test ends as a skip once the
// rest has passed.
TEST_F(EndToEndTest, QueuedGamesEndInstalledAndVerified) {
  const bool with_rar = !rar_samples::missing();
  // A raw ROM.
  auto raw = game(1, "snes", "game.sfc");
  install_fixture::write_file(sources_ / "game.sfc", std::string(300'000, 's'));
  raw.manifest.artifacts = {artifact("rom", sources_ / "game.sfc", ArchiveFormat::raw)};
  raw.expected = {{"game.sfc", sha256_of(std::string(300'000, 's'))}};
  // A zip.
  auto zipped = game(2, "gba", "game.gba");
  const auto zip_dir = folder("zip", {{"game.gba", std::string(200'000, 'g')}, {"docs/leia.txt", "Manual"}});
  // Packing from inside the folder stores "docs/leia.txt" without the path that leads to it, which
  // is what digests_under gives too. The archive goes to the parent folder so that it does not
  // pack itself.
  run("cd " + zip_dir.string() + " && zip -qr ../game.zip .");
  zipped.manifest.artifacts = {artifact("archive", sources_ / "game.zip", ArchiveFormat::zip)};
  zipped.expected = digests_under(zip_dir);
  // A 7z, with a RAR of extra files where the samples are there.
  auto sevenz = game(3, "nds", "game.nds");
  const auto sevenz_dir = folder("7z", {{"game.nds", std::string(100'000, 'n')}, {"saves/slot.txt", "1"}});
  run("cd " + sevenz_dir.string() + " && 7zz a -bd ../game.7z .");
  sevenz.manifest.artifacts = {artifact("archive", sources_ / "game.7z", ArchiveFormat::sevenZip)};
  sevenz.expected = digests_under(sevenz_dir);
  if (with_rar) {
    fs::copy_file(rar_samples::folder / "rar5-solid.rar", sources_ / "extras.rar");
    sevenz.manifest.artifacts.push_back(artifact("extras", sources_ / "extras.rar", ArchiveFormat::rar));
    // No tool here unpacks RAR: its two members are checked against the CRC-32 the sample's notes record.
    for (const auto* member : {"stest1.txt", "stest2.txt"}) sevenz.expected[member] = rar_member_crc;
  }
  // This order fixes the queue order, and jobs is filled in the same order, so jobs[i] always
  // belongs to games_[i] below.
  for (auto* g : {&raw, &zipped, &sevenz}) add(std::move(*g));

  // The catalog, then each game's manifest from the server.
  runtime::FairRwLock operation_lock;
  ShutdownState shutdown_state{0};
  const OperationGate gate(operation_lock, shutdown_state);
  std::mutex sync_lock;
  runtime::BlockingPool pool(4);
  auto catalog_access =
      access::CatalogAccess::create(catalog_.url(""), std::make_shared<access::MemoryCredentialStore>(), pool).value();
  const auto synced = sync::sync_catalog({gate, sync_lock, *catalog_access, store(), pool});
  ASSERT_TRUE(synced) << synced.error().display();
  auto made = DownloadManager::create(store(), data(), download_job_fixture::quick_policy, {std::nullopt});
  ASSERT_TRUE(made);
  auto& manager = **made;
  // Subscribed before the worker starts, so that the first state changes are not missed.
  EventLog log(manager.subscribe());
  // Two places for three games make the third one wait, which the order checks below rely on.
  ASSERT_TRUE(download_store::set_concurrency(store(), 2));
  ASSERT_TRUE(ensure_download_worker(manager));
  std::vector<std::string> jobs;
  for (const auto& g : games_) {
    const auto client = access::load_access_credential(*catalog_access);
    ASSERT_TRUE(client) << client.error().display();
    auto manifest = download_http::fetch_install_manifest(*client, g.record.id);
    ASSERT_TRUE(manifest) << manifest.error().display();
    const auto job = manager.request(Enqueue{std::move(*manifest)});
    ASSERT_TRUE(job) << job.error().display();
    jobs.push_back(job->id);
  }

  for (const auto& job : jobs) log.wait_for_state(job, DownloadStatus::ready);
  const auto& seen = log.seen();
  // Index of the first event that brings the job to the status. If there is none, the result is
  // the number of events seen, which is higher than any real index.
  const auto position = [&](const std::string& job, DownloadStatus status) {
    return std::ranges::find_if(seen,
                                [&](const auto& e) {
                                  const auto* c = std::get_if<DownloadStateChanged>(&e);
                                  return c && c->job.id == job && c->job.status == status;
                                }) -
           seen.begin();
  };
  EXPECT_LT(position(jobs[0], DownloadStatus::downloading), position(jobs[1], DownloadStatus::downloading));
  // With both places taken, the third job may start only after one of the first two is ready. If
  // those become ready at events 20 and 26, the third must start after event 20.
  EXPECT_LT(std::min(position(jobs[0], DownloadStatus::ready), position(jobs[1], DownloadStatus::ready)),
            position(jobs[2], DownloadStatus::downloading));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(games_[i].manifest.console_slug);
    // The list is compared whole, so a repeated or additional state fails as well as a missing
    // one.
    EXPECT_EQ(log.states_of(jobs[i]), (std::vector{DownloadStatus::downloading, DownloadStatus::verifying,
                                                   DownloadStatus::installing, DownloadStatus::ready}));
    const auto progressed = std::ranges::find_if(seen,
                                                 [&](const auto& e) {
                                                   const auto* p = std::get_if<DownloadProgress>(&e);
                                                   return p && p->job.id == jobs[i];
                                                 }) -
                            seen.begin();
    EXPECT_LT(progressed, position(jobs[i], DownloadStatus::verifying));
    const auto installed = install::load_verified_installation(store(), data(), games_[i].record.id);
    ASSERT_TRUE(installed) << installed.error().display();
    const auto content = data() / installed->relative_path / "content";
    Digests recorded;
    Digests on_disk = digests_under(content);
    for (const auto& file : installed->files) recorded[file.path] = file.sha256;
    // Comparing whole maps catches a file on disk that was not recorded as well as a recorded one
    // that is absent.
    EXPECT_EQ(recorded, on_disk);
    for (auto& [path, digest] : on_disk) {
      // Digests are swapped for CRCs only now, because the comparison above needs the SHA-256
      // values. The reference changes on_disk itself. Looking up an unexpected path adds an empty
      // entry to expected, which still differs from the real digest, so the next check fails for
      // it.
      if (games_[i].expected[path] == rar_member_crc) digest = crc32_of(install_fixture::read_file(content / path));
    }
    EXPECT_EQ(on_disk, games_[i].expected);
    EXPECT_FALSE(fs::exists(data() / "downloads" / jobs[i]));
  }
  EXPECT_TRUE(install_fixture::tree(data() / "staging").empty());

  // Clearing the three finished jobs must leave their installations in place, which the loop then
  // confirms before it uninstalls each game.
  EXPECT_EQ(manager.request(Clear{{DownloadStatus::ready}}), 3u);
  for (const auto& g : games_) {
    EXPECT_TRUE(install::load_verified_installation(store(), data(), g.record.id));
    EXPECT_TRUE(install::uninstall_game(store(), data(), g.record.id));
    EXPECT_EQ(install::load_verified_installation(store(), data(), g.record.id).error().code,
              codes::GAME_NOT_INSTALLED);
  }
  LAUNCHER_SKIP_WITHOUT_RAR_SAMPLES("the 7z game's RAR artifact (the raw, zip and 7z games were checked)");
}

}  // namespace
}  // namespace launcher::download
