// The checks of installed games, each against a reference run in the same process:
// - full verification of an installation (15,000 files plus four large ones, 2 GiB by default)
//   against `openssl dgst -sha256` over the same files, one process and N processes in parallel;
// - the quick launch check of that installation against `find content -printf '%s\n'`;
// - the start-up sweep over 1,000 finished jobs whose games are installed against reading their
//   1,000 receipts with the strict JSON reader alone, and one artifact progress record.
// Files are in the page cache for both sides. Every figure is the min and median of several runs; each
// ratio says which way is better.
//
//   install_verify_bench [size in MiB, default 2048]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/sha256.hpp"
#include "bench_setup.hpp"
#include "catalog/store.hpp"
#include "install/install.hpp"
#include "queue/download_store.hpp"

// Sets up throwaway libraries and installations with known contents, then times the installer's
// checks on them next to a reference for the same work. main runs two benches in one scratch
// folder, each with its own data folder and library. Both follow the same path: fill a catalog,
// enqueue a job per game, write its files and receipt by hand instead of downloading, then time
// the checks through spread. The progress bench comes last and reuses the sweep's store, because
// it changes the state of a job the sweep has to find finished. A failed check throws, and main
// turns that into exit status 1 after removing the scratch folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace launcher;

// The four large files count towards the 15,000, which leaves 14,996 small ones.
constexpr int small_files = 15000 - 4;
constexpr int large_files = 4;
constexpr int swept_games = 1000;
constexpr int rounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds `sh -c script` takes in `folder` with its output discarded, or a negative number on failure.
double run_shell(const std::string& script, const fs::path& folder) {
  // A failing cd skips the script and gives a non-zero status. The redirect binds to the last
  // command of a pipeline, so find still feeds xargs. The folder sits in single quotes and must
  // not contain one itself.
  std::string line = "cd '" + folder.string() + "' && " + script + " >/dev/null";
  char sh[] = "sh";
  char c[] = "-c";
  char* argv[] = {sh, c, line.data(), nullptr};
  // The clock starts before the spawn, so starting the shell and its tools counts towards the
  // reference time.
  const auto start = Clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal counts as failed, just like one with a non-zero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

template <class F>
bench::Spread spread(F run) {
  return bench::spread_of_runs(rounds, run);
}

std::string game_id(int n) {
  char id[40];
  // Zero padding keeps the id at 36 characters: game 7 ends in 000000000007. With the terminator
  // that fits the 40 bytes.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// A library whose catalog holds `games` snes games.
LibraryStore open_library(const fs::path& data, int games) {
  auto store = store::open_library_store(data / "library.sqlite");
  if (!store) throw std::runtime_error(store.error().display());
  CatalogSnapshot snapshot{1, std::string(64, 'a'), static_cast<std::uint64_t>(games), {}, {}};
  for (const auto& profile : emulator::builtin_profiles()) {
    snapshot.consoles.push_back({profile.console_slug, profile.console_slug, Family::nintendo, 1, "emu", 0});
  }
  // The number of games pushed here must equal the count already placed in the snapshot above.
  for (int n = 0; n < games; ++n) {
    snapshot.games.push_back({game_id(n), "Bench " + std::to_string(n), "bench " + std::to_string(n), "snes",
                              std::nullopt, std::nullopt, false, SourceStatus::missing, Compatibility::untested, true});
  }
  if (auto applied = store::apply_catalog_snapshot(*store, snapshot, "2026-01-01T00:00:00Z"); !applied) {
    throw std::runtime_error(applied.error().display());
  }
  return *store;
}

// Depends on n alone, so the manifest stored in the receipt equals the one that was enqueued for
// the same game. Nothing in this bench fetches its address.
InstallManifest manifest_for(int n) {
  return {1,
          game_id(n),
          "snes",
          std::string(64, 'b'),
          {{"pack", "https://cdn.example/pack.zip", "pack.zip", ArchiveFormat::zip, std::nullopt, std::nullopt}},
          "game.sfc",
          std::uint64_t{1} << 38};
}

// Bytes that neither compress nor repeat between files.
void fill(std::vector<char>& buffer, std::uint64_t& state) {
  // Writes whole 8-byte words, so up to 7 bytes at the end of the buffer keep their old value. The
  // state must not be zero: shifts and xors would keep it zero and each word would be the same.
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&buffer[i], &state, 8);
  }
}

// Writes the file and returns its record.
InstalledFile write_file(const fs::path& content, const std::string& path, std::uint64_t size, std::uint64_t& state) {
  fs::create_directories((content / path).parent_path());
  std::ofstream out(content / path, std::ios::binary);
  // The 8 spare bytes take up the tail that fill leaves untouched. For a size of 13 the buffer has
  // 21 bytes, fill writes 16 and 13 of them go to the file; a buffer of exactly 13 would end in 5
  // zeros.
  std::vector<char> buffer(std::min<std::uint64_t>(size, 1 << 20) + 8);
  Sha256 hash;
  // The digest is fed the same bytes as the file, in pieces of at most 1 MiB, so no second read is
  // needed. A size of 0 skips the loop and records the digest of empty input.
  for (std::uint64_t left = size; left > 0;) {
    fill(buffer, state);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() - 8));
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
    left -= n;
  }
  return {path, size, hash.hex_digest()};
}

// One installation folder of game `n`, its receipt written; returns the receipt.
Receipt make_installation(const fs::path& data, const LibraryStore& store, int n, std::uint64_t bytes, int files) {
  // The job comes first because its id names the installation folder and goes into the receipt.
  const auto job = download_store::enqueue_download_in_transaction(store, manifest_for(n));
  if (!job) throw std::runtime_error(job.error().display());
  const std::string relative = "installations/" + game_id(n) + "/" + job->id;
  Receipt receipt{job->id, {game_id(n), manifest_for(n).revision, manifest_for(n), relative, {}, "t"}, {}};
  const fs::path content = data / relative / "content";
  // The game number shifts the seed, so games get different bytes.
  std::uint64_t state = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(n);
  // At 2 GiB a large file has 256 MiB and a small one 71,601 bytes; the division drops 13,228
  // bytes of the total. The split assumes that files is either 1 or exactly small_files +
  // large_files.
  const std::uint64_t large = files > 1 ? bytes / 8 : bytes;  // half the bytes in the four large files
  const std::uint64_t small = files > 1 ? (bytes - large * large_files) / small_files : 0;
  // This is the first of the large files, so the loop starts at 1 and makes just three more. With
  // a single file it takes all the bytes.
  receipt.installation.files.push_back(write_file(content, "game.sfc", files > 1 ? large : bytes, state));
  for (int i = 1; i < files; ++i) {
    const bool is_large = i < large_files;
    // Small files spread over 100 folders by remainder: file 204 becomes data/4/204.bin, next to
    // data/4/4.bin.
    const std::string path = is_large ? "large/" + std::to_string(i) + ".bin"
                                      : "data/" + std::to_string(i % 100) + "/" + std::to_string(i) + ".bin";
    receipt.installation.files.push_back(write_file(content, path, is_large ? large : small, state));
  }
  // Listed from disk once all files exist, since write_file creates folders as it goes, and before
  // the receipt that carries the list is written.
  receipt.directories =
      install::list_content_files(managed_path::open_folder(content, "", false).value()).value().directories;
  // The receipt goes beside content, not into it, so the reference commands that walk content do
  // not see it.
  if (auto written = install::write_receipt(managed_path::open_folder(data, relative, false).value(), receipt);
      !written) {
    throw std::runtime_error(written.error().display());
  }
  return receipt;
}

// The jobs never went through a transfer, so one UPDATE without a WHERE clause puts every job into
// the installing state before the commits.
void commit_all(const LibraryStore& store, const std::vector<Receipt>& receipts) {
  auto connection = store::open_store_connection(store).value();
  if (!connection.execute("UPDATE download_jobs SET status='installing'")) throw std::runtime_error("status");
  for (const auto& receipt : receipts) {
    if (auto committed = install::commit_installation(store, receipt); !committed) {
      throw std::runtime_error(committed.error().display());
    }
  }
}

void verify_bench(const fs::path& data, std::uint64_t bytes) {
  const LibraryStore store = open_library(data, 1);
  const Receipt receipt = make_installation(data, store, 0, bytes, small_files + large_files);
  const fs::path folder = data / receipt.installation.relative_path;
  // Opened once outside the clock; the timed runs share this handle.
  const auto opened = managed_path::open_folder(folder, "", false).value();
  // Both modes run the same call and differ in the quick flag alone. A failed verification throws,
  // so a reported time stands for a run that passed.
  const auto verify = [&](bool quick) {
    return spread([&] {
      const auto start = Clock::now();
      if (auto verified =
              install::verify_installed_files(store, opened, receipt, download::JobControl::unstoppable(), quick);
          !verified) {
        throw std::runtime_error(verified.error().display());
      }
      return seconds_since(start);
    });
  };
  const auto openssl = [&](unsigned processes) {
    return spread([&] {
      // Each openssl process gets up to 64 files, so 15,000 files take 235 starts, which count
      // towards the reference. Null-separated names pass through xargs unchanged.
      return run_shell(
          "find content -type f -print0 | xargs -0 -n 64 -P " + std::to_string(processes) + " openssl dgst -sha256",
          folder);
    });
  };
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1; 16
  // hardware threads give 8.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  const auto full = verify(false);
  const auto serial = openssl(1);
  const auto parallel = openssl(workers);
  const auto quick = verify(true);
  const auto find = spread([&] { return run_shell("find content -printf '%s\\n'", folder); });
  std::printf("full verification, %d files, %llu MiB: min %.3f s, median %.3f s\n", small_files + large_files,
              static_cast<unsigned long long>(bytes >> 20), full.min, full.median);
  std::printf("  openssl dgst -sha256, one process:  min %.3f s, median %.3f s; ratio %.2f\n", serial.min,
              serial.median, serial.median / full.median);
  // The aim of 0.77 is 1 / 1.3: a reference of 1.0 s against 1.3 s of ours just meets it.
  std::printf(
      "  openssl dgst -sha256, %u processes: min %.3f s, median %.3f s; ratio %.2f (aim >= 0.77: within 1.3x)\n",
      workers, parallel.min, parallel.median, parallel.median / full.median);
  std::printf("  ratio = reference median / our median: 1.00 is as fast, above 1 faster than the reference\n");
  // This ratio is the other way up from those above, ours over the reference, so lower is better:
  // 0.03 s against 0.02 s prints 1.50.
  std::printf(
      "quick check: min %.4f s, median %.4f s; find min %.4f s, median %.4f s; %.2fx the reference "
      "(our median / find median, aim <= 2)\n",
      quick.min, quick.median, find.min, find.median, quick.median / find.median);
}

// One artifact progress record as a transfer writes it, on a job that is downloading.
void progress_bench(const LibraryStore& store, const std::string& job_id) {
  // The job was already committed as an installation, so its status is set back directly in the
  // table.
  if (!store::open_store_connection(store).value().execute(
          ("UPDATE download_jobs SET status='downloading' WHERE id='" + job_id + "'").c_str())) {
    throw std::runtime_error("status");
  }
  constexpr int records = 200;
  std::vector<double> ms;
  for (int i = 0; i < records; ++i) {
    const auto start = Clock::now();
    // The byte count grows by 4,096 each time, from 0 to 815,104, so no record repeats the one
    // before.
    if (!download_store::record_artifact_progress(store, job_id, {"pack", std::uint64_t(i) * 4096, std::nullopt})) {
      throw std::runtime_error("progress");
    }
    ms.push_back(seconds_since(start) * 1e3);
  }
  const auto record = bench::spread_of(std::move(ms));
  std::printf("artifact progress record: min %.3f ms, median %.3f ms over %d records\n", record.min, record.median,
              records);
}

void sweep_bench(const fs::path& data) {
  const LibraryStore store = open_library(data, swept_games);
  std::vector<Receipt> receipts;
  // One file of 1,024 bytes per game keeps file contents small beside the per-game work of the
  // sweep.
  for (int n = 0; n < swept_games; ++n) receipts.push_back(make_installation(data, store, n, 1024, 1));
  commit_all(store, receipts);
  const auto sweep = spread([&] {
    const auto start = Clock::now();
    const auto failures = install::recover_installations(store, data);
    // A sweep that returns an error and one that lists any failed game both stop the bench.
    if (!failures || !failures->empty()) throw std::runtime_error("the sweep did not pass cleanly");
    return seconds_since(start);
  });
  const auto reading = spread([&] {
    const auto start = Clock::now();
    for (const auto& receipt : receipts) {
      std::ifstream in(data / receipt.installation.relative_path / "receipt.json", std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!json::read<Receipt>(text)) throw std::runtime_error("receipt");
    }
    return seconds_since(start);
  });
  // Where the sweep's time goes beyond the receipts: the game locks and the row reads, each of which
  // opens a connection of its own.
  const auto locks = spread([&] {
    const auto start = Clock::now();
    for (int n = 0; n < swept_games; ++n) {
      // The returned result is a temporary destroyed at the end of the condition, so it does not
      // outlive its own turn in the loop.
      if (!install::lock_game(data, game_id(n))) throw std::runtime_error("lock");
    }
    return seconds_since(start);
  });
  const auto rows = spread([&] {
    const auto start = Clock::now();
    for (int n = 0; n < swept_games; ++n) {
      if (!install::read_installation(store, game_id(n))) throw std::runtime_error("row");
    }
    return seconds_since(start);
  });
  std::printf(
      "start-up sweep over %d installed games: min %.3f s, median %.3f s; receipts alone median %.3f s; "
      "%.1fx the reference (our median / reference median)\n",
      swept_games, sweep.min, sweep.median, reading.median, sweep.median / reading.median);
  // Both medians come from separate loops, not from inside the sweep, so they show the size of
  // each share rather than an exact breakdown.
  std::printf("  of the sweep: game locks median %.3f s, row reads median %.3f s\n", locks.median, rows.median);
  progress_bench(store, receipts.front().job_id);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  // Text that is not a number parses as 0 and is refused here, before anything is created on disk.
  if (mebibytes < 64 || mebibytes > 64 * 1024) {
    std::fprintf(stderr, "size in MiB: 64 to 65536\n");
    return 2;
  }
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/install-verify-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  int status = 0;
  try {
    // Widened to 64 bits before the shift, since the largest size, 65,536 MiB, is 2^36 bytes.
    verify_bench(scratch / "verify", std::uint64_t{mebibytes} << 20);
    // Gives the disk space back before the sweep writes its own installations.
    fs::remove_all(scratch / "verify");
    sweep_bench(scratch / "sweep");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  // Placed after the catch so that a failed run is cleaned up too.
  fs::remove_all(scratch);
  bench::print_peak_rss();
  return status;
}
