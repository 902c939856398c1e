// Two measures of the download manager, each as a ratio to a reference taken in the same run, each the
// min and median of several runs:
// - one game from Enqueue to "ready" (transfer, verification, extraction, hashing, commit) against the
//   same steps done by the usual tools: curl -o, openssl dgst -sha256, unzip, openssl dgst -sha256 of
//   every file, sync;
// - the round trip of a Move request with 10,000 finished jobs in the queue against an empty queue.
//
//   download_pipeline_bench [archive size in MiB, default 1024] [work folder, default a new one in /tmp]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "bench_setup.hpp"
#include "catalog/sqlite.hpp"
#include "catalog/store.hpp"
#include "downloads/download.hpp"
#include "queue/download_store.hpp"
#include "test_server/server.hpp"

namespace {

using namespace launcher;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int small_files = 10'000;
constexpr int finished_jobs = 10'000;
constexpr int move_rounds = 300;
constexpr int pipeline_runs = 3;
// The one catalog game and the manifests built here share this id, so each job refers to a game
// the library holds.
const std::string game_id = "00000000-0000-4000-8000-000000000001";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `size` bytes of xorshift output in blocks of 1 MiB. The same seed gives the same bytes on
// every run, and a size of zero leaves an empty file.
void fill(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  // Xorshift never leaves zero, so the lowest bit is forced on: a seed of 0 becomes 1.
  std::uint64_t state = seed | 1;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {  // incompressible, cheap to make
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(&block[i], &state, 8);
    }
    // The last block is cut to what remains: for 1,500,000 bytes the first write takes 1,048,576
    // and the second 451,424.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A few large files and many small ones, zipped.
fs::path make_archive(const fs::path& work, std::uint64_t size) {
  // The sources get a folder of their own, so the archive written beside it is not among the files
  // being zipped.
  const auto source = work / "source";
  fs::create_directories(source / "small");
  // Sizes run from 1,024 to 5,119 bytes, about 2,865 on average, which the 3,000 bytes per file
  // set aside below cover.
  for (int i = 0; i < small_files; ++i) fill(source / "small" / ("f" + std::to_string(i)), 1024 + i % 4096, i + 7);
  // Four large files share what the small ones leave. At 1024 MiB that is (1,073,741,824 -
  // 30,000,000) / 4 = 260,935,456 bytes each. The min keeps the unsigned subtraction from
  // wrapping: at 28 MiB or less the large files are empty and the small ones alone set the
  // archive's size.
  const std::uint64_t large = (size - std::min<std::uint64_t>(size, small_files * 3000ULL)) / 4;
  fill(source / "game.gba", large, 1);
  for (int i = 1; i < 4; ++i) fill(source / ("track" + std::to_string(i) + ".bin"), large, 100 + i);
  const auto archive = work / "game.zip";
  // Zipping from inside the folder puts game.gba at the root of the archive, the relative path the
  // manifest names. An empty path tells main that zip failed.
  if (!shell("cd " + source.string() + " && zip -q -r -1 " + archive.string() + " .")) return {};
  return archive;
}

// Hashes in blocks of 1 MiB, so memory use does not grow with the archive.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  // A short last read fails the stream but still leaves bytes in gcount. A file of 1.5 MiB gives 1
  // MiB, then a failed read with 524,288 bytes, then one with none, which ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount())));
  }
  return hash.hex_digest();
}

// Opens a library under `data` and applies a catalog of twenty consoles and one game, which has to
// be there before a job for that game is queued.
LibraryStore make_library(const fs::path& data) {
  auto store = store::open_library_store(data / "library.sqlite").value();
  std::vector<ConsoleDefinition> consoles;
  for (const auto slug :
       {"nes", "fds", "snes", "sufami", "n64",      "gb",  "gbc", "gba",  "gameandwatch", "virtualboy",
        "psx", "psp", "nds",  "3ds",    "gamecube", "wii", "ps2", "wiiu", "switch",       "ps3"}) {
    // Matches psx, psp, ps2 and ps3; the other sixteen slugs fall to Nintendo.
    const bool ps = std::string_view(slug).starts_with("ps");
    consoles.push_back({slug, slug, ps ? Family::playstation : Family::nintendo, 1, "emu", 0});
  }
  const CatalogGame game{game_id,
                         "Bench",
                         "bench",
                         "gba",
                         std::nullopt,
                         std::nullopt,
                         false,
                         SourceStatus::missing,
                         Compatibility::untested,
                         true};
  const CatalogSnapshot snapshot{1, std::string(64, 'a'), 1, consoles, {game}};
  store::apply_catalog_snapshot(store, snapshot, "2026-01-01T00:00:00Z").value();
  return store;
}

// Reads the whole archive to get its digest, so callers build the manifest before they start their
// clock.
InstallManifest manifest_for(const std::string& url, const fs::path& archive) {
  return {1,
          game_id,
          "gba",
          std::string(64, 'b'),
          {{"archive", url, "game.zip", ArchiveFormat::zip, fs::file_size(archive), file_sha256(archive)}},
          "game.gba",
          std::uint64_t{1} << 36};
}

// The worker is started here, so callers can send requests as soon as they have the manager.
std::unique_ptr<download::DownloadManager> start_manager(const LibraryStore& store, const fs::path& data) {
  auto manager = download::DownloadManager::create(store, data, {}, {std::nullopt}).value();
  download::ensure_download_worker(*manager).value();
  return manager;
}

// Seconds from Enqueue until the job is stored "ready".
double our_pipeline(const fs::path& work, const std::string& url, const fs::path& archive) {
  const auto data = work / "ours";
  // Each run starts from an empty folder; a job or installed files left by the run before would
  // change what Enqueue has to do.
  fs::remove_all(data);
  const auto store = make_library(data);
  const auto manifest = manifest_for(url, archive);  // hashed before the clock starts, as the server did
  auto manager = start_manager(store, data);
  // Subscribed before the request, so a change made while Enqueue is still returning is not
  // missed.
  auto events = manager->subscribe();
  const auto start = Clock::now();
  const auto job = manager->request(download::Enqueue{manifest}).value();
  for (;;) {
    // Waits for the next event; getting none counts as a failed run.
    auto event = events.recv(runtime::StopSignal{});
    if (!event) return -1;
    const auto* e = std::get_if<DownloadManagerEvent>(&*event);
    const auto* changed = e ? std::get_if<DownloadStateChanged>(e) : nullptr;
    // Other kinds of event and other jobs are passed over. For this job only "ready" and "error"
    // end the wait.
    if (!changed || changed->job.id != job.id) continue;
    if (changed->job.status == DownloadStatus::ready) return seconds_since(start);
    if (changed->job.status == DownloadStatus::error) {
      std::fprintf(stderr, "job failed: %s\n", changed->job.error->display().c_str());
      return -1;
    }
  }
}

// The steps are chained with &&, so the first that fails ends the run with -1. The sync comes last
// and inside the clock, so the time includes flushing the unpacked files to disk.
double reference_pipeline(const fs::path& work, const std::string& url) {
  const auto dir = work / "reference";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto start = Clock::now();
  const std::string d = dir.string();
  if (!shell("curl -s -o " + d + "/game.zip " + url + " && openssl dgst -sha256 " + d +
             "/game.zip >/dev/null && unzip -q " + d + "/game.zip -d " + d + "/content && find " + d +
             "/content -type f -exec openssl dgst -sha256 {} + >/dev/null && sync")) {
    return -1;
  }
  return seconds_since(start);
}

// Mean seconds of one Move round trip for a running job, with `finished` canceled jobs also in the queue.
double move_round_trip(const fs::path& data, const std::string& url, const fs::path& archive, int finished) {
  const auto store = make_library(data);
  auto manifest = manifest_for(url, archive);
  if (finished > 0) {
    // One job goes through the normal enqueue and is then canceled, so the clones below copy a row
    // the store itself wrote.
    const auto seed = download_store::enqueue_download_in_transaction(store, manifest).value();
    auto connection = store::open_store_connection(store).value();
    const std::string cancel = "UPDATE download_jobs SET status='canceled' WHERE id='" + seed.id + "'";
    connection.execute(cancel.c_str()).value();
    // For 10,000 jobs, i runs from 1 to 9,999 and the seed is the last one. The number makes each
    // id unique (9,999 gives 0000270f-...) and, added to queue_order, gives each clone its own
    // place behind the seed.
    const std::string clone =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(finished - 1) +
        ") INSERT INTO download_jobs(id, game_id, manifest_json, status, error_json, created_at, updated_at, "
        "queue_order) SELECT printf('%08x-0000-4000-8000-000000000000', i), game_id, manifest_json, status, NULL, "
        "created_at, updated_at, queue_order + i FROM download_jobs, n WHERE id='" +
        seed.id + "'";
    connection.execute(clone.c_str()).value();
  }
  manifest.revision = std::string(64, 'c');  // a job of its own beside the finished ones
  // The manager starts only once the queue is filled, so the rows are not written under a running
  // worker.
  auto manager = start_manager(store, data);
  const auto job = manager->request(download::Enqueue{manifest}).value();
  // Started after Enqueue, so only the Moves count. They go one at a time, each waiting for its
  // answer: 300 in 0.6 s would be 2 ms each.
  const auto start = Clock::now();
  for (int i = 0; i < move_rounds; ++i) manager->request(download::Move{job.id, 0}).value();
  return seconds_since(start) / move_rounds;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is refused below. The upper limit of 65,536 MiB
  // becomes 2^36 bytes, well within 64 bits.
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mebibytes == 0 || mebibytes > 64 * 1024) {
    std::fprintf(stderr, "the archive size must be 1 to 65536 MiB\n");
    return 64;
  }
  // The process id keeps two runs at the same time out of each other's default folder.
  fs::path work =
      argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("download-pipeline-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const auto archive = make_archive(work, mebibytes << 20);
  if (archive.empty()) return 1;
  test_server::Server server([&](const test_server::Request& request) {
    // Holding back the response head keeps the Move job's download waiting, so it neither finishes
    // nor fails while the Moves are timed.
    if (request.target == "/stalled.zip") {
      test_server::Response stalled;
      stalled.stall_before_head = true;
      return stalled;
    }
    return test_server::serve_file(request, archive, {.etag = "\"bench\""});
  });

  bool failed = false;
  // Remembers any failed run and passes the figure on unchanged, so a -1 still enters the spread
  // and the exit status is what marks the results as void.
  const auto checked = [&](double seconds) {
    failed = failed || seconds < 0;
    return seconds;
  };
  const auto reference =
      bench::spread_of_runs(pipeline_runs, [&] { return checked(reference_pipeline(work, server.url("/game.zip"))); });
  const auto ours = bench::spread_of_runs(
      pipeline_runs, [&] { return checked(our_pipeline(work, server.url("/game.zip"), archive)); });
  std::printf(
      "enqueue to ready, %llu MiB zip with %d small files, %d runs: ours min %.2f s, median %.2f s; "
      "reference min %.2f s, median %.2f s\n",
      static_cast<unsigned long long>(mebibytes), small_files, pipeline_runs, ours.min, ours.median, reference.min,
      reference.median);
  std::printf("  ratio %.2f = our median / reference median: below 1 is faster than the tools\n",
              ours.median / reference.median);

  // Each case has its own folder, so the empty queue and the full one never share a library.
  const double empty = move_round_trip(work / "move-empty", server.url("/stalled.zip"), archive, 0);
  const double full = move_round_trip(work / "move-full", server.url("/stalled.zip"), archive, finished_jobs);
  std::printf(
      "Move round trip (mean of %d): %.3f ms with %d finished jobs, %.3f ms with none, ratio %.2f (with "
      "jobs / without)\n",
      move_rounds, full * 1e3, finished_jobs, empty * 1e3, full / empty);
  // Released only after both Move measures, whose jobs depend on the stall.
  server.release_stalls();
  fs::remove_all(work);
  bench::print_peak_rss();
  return failed ? 1 : 0;
}
