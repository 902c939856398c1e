// Artifact verification and the whole artifact transfer, each against the reference tool on the same
// file in the same run: `verify_artifact` against `openssl dgst -sha256` on a file in the page cache,
// and `transfer_artifact` (fsynced progress every 256 KiB, the digest computed while the body is
// written) against `curl -o` from the same local server. Every figure is the min and median of several
// runs; a ratio is reference time / our time: 1.0 is as fast, above 1 faster than the reference.
//
//   transfer_verify_bench [size in MiB, default 2048]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"
#include "catalog/store.hpp"
#include "downloads/download_transfer.hpp"
#include "downloads/download_verify.hpp"
#include "queue/download_store.hpp"
#include "test_server/server.hpp"

#include "bench_setup.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace launcher;

constexpr unsigned long max_mebibytes = 64 * 1024;
constexpr int rounds = 5;
constexpr char game_id[] = "00000000-0000-4000-8000-000000000001";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds the program takes with its output sent to `output`, or a negative number when it fails.
double run_program(std::vector<std::string> arguments, const fs::path& output = "/dev/null") {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

// Random bytes from the kernel, so neither side profits from compressible or repeating data.
bool make_payload(const fs::path& path, unsigned long mebibytes) {
  return run_program({"head", "-c", std::to_string(mebibytes) + "M", "/dev/urandom"}, path) >= 0 &&
         fs::file_size(path) == std::uint64_t{mebibytes} << 20;
}

// A library whose catalog has one game and whose queue has one downloading job for `address`.
struct Library {
  LibraryStore store;
  std::string job_id;
};

Result<Library> open_library(const fs::path& data_dir, const std::string& address, std::uint64_t size) {
  auto store = store::open_library_store(data_dir / "library.sqlite");
  if (!store) return std::unexpected(store.error());
  CatalogSnapshot snapshot{1, std::string(64, 'a'), 1, {}, {}};
  for (const auto& profile : emulator::builtin_profiles()) {
    snapshot.consoles.push_back({profile.console_slug, profile.console_slug, Family::nintendo, 1, "emu", 0});
  }
  snapshot.games.push_back({game_id, "Bench", store::normalize_search_text("Bench"), "snes", size, std::nullopt, false,
                            SourceStatus::missing, Compatibility::untested, true});
  if (auto applied = store::apply_catalog_snapshot(*store, snapshot, "2026-01-01T00:00:00Z"); !applied) {
    return std::unexpected(applied.error());
  }
  const InstallManifest manifest{1,
                                 game_id,
                                 "snes",
                                 std::string(64, 'b'),
                                 {{"disc", address, "disc.bin", ArchiveFormat::raw, size, std::nullopt}},
                                 "disc.bin",
                                 std::uint64_t{1} << 38};
  auto job = download_store::enqueue_download_in_transaction(*store, manifest);
  if (!job) return std::unexpected(job.error());
  if (auto moved = download_store::transition_download(*store, job->id, DownloadStatus::downloading, std::nullopt);
      !moved) {
    return std::unexpected(moved.error());
  }
  return Library{*store, job->id};
}

// Seconds one verification of the file takes, or a negative number when it fails.
double our_verification(const fs::path& file, std::uint64_t size) {
  const auto start = Clock::now();
  auto open = managed_path::open_regular_file(file, false);
  if (!open) return -1;
  const InstallArtifact artifact{"disc", "", "disc.bin", ArchiveFormat::raw, size, std::nullopt};
  const auto digest = download_http::verify_artifact(*open, artifact, download::JobControl::unstoppable());
  return digest ? seconds_since(start) : -1;
}

// Seconds one transfer from zero takes, or a negative number when it fails.
double our_transfer(const Library& library, const fs::path& data_dir, std::uint64_t size) {
  const auto folder = download::job_download_dir(data_dir, library.job_id);
  if (!folder) return -1;
  fs::remove(*folder / "disc.part");
  if (!download_store::record_artifact_progress(library.store, library.job_id, {"disc", 0, size})) return -1;
  const auto events = download::open_event_channel();
  const auto start = Clock::now();
  const auto verified =
      download_http::transfer_artifact(library.store, data_dir, library.job_id, "disc", std::nullopt,
                                       install::available_space_probe, download::JobControl::unstoppable(), events);
  if (!verified) {
    std::fprintf(stderr, "transfer failed: %s\n", verified.error().error().display().c_str());
    return -1;
  }
  return seconds_since(start);
}

struct Rounds {
  std::vector<double> ours;
  std::vector<double> reference;
  bool add(double our_seconds, double reference_seconds) {
    if (our_seconds < 0 || reference_seconds < 0) return false;
    ours.push_back(our_seconds);
    reference.push_back(reference_seconds);
    return true;
  }
  void print(const char* title, const char* reference_name, double mib) const {
    const auto us = bench::spread_of(ours);
    const auto them = bench::spread_of(reference);
    std::printf("%s\n  ours       min %6.3f s (%7.1f MiB/s), median %6.3f s (%7.1f MiB/s)\n", title, us.min,
                mib / us.min, us.median, mib / us.median);
    std::printf("  %-10s min %6.3f s (%7.1f MiB/s), median %6.3f s (%7.1f MiB/s)\n", reference_name, them.min,
                mib / them.min, them.median, mib / them.median);
    std::printf("  ratio (reference time / our time): min %.2f, median %.2f\n", them.min / us.min,
                them.median / us.median);
  }
};

int run(const fs::path& dir, unsigned long mebibytes) {
  const auto source = dir / "source.bin";
  const std::uint64_t size = std::uint64_t{mebibytes} << 20;
  if (!make_payload(source, mebibytes)) {
    std::fprintf(stderr, "cannot write the payload into %s\n", dir.c_str());
    return 1;
  }
  // Both sides alternate, each keeping its best round: other work on the machine only slows a round.
  Rounds hashing;
  run_program({"openssl", "dgst", "-sha256", source.string()});  // brings the file into the page cache
  for (int round = 0; round < rounds; ++round) {
    if (!hashing.add(our_verification(source, size), run_program({"openssl", "dgst", "-sha256", source.string()}))) {
      std::fprintf(stderr, "a hashing round failed\n");
      return 1;
    }
  }

  test_server::Server server(
      [&](const test_server::Request& request) { return test_server::serve_file(request, source); });
  const auto address = server.url("/source.bin");
  const auto data_dir = dir / "data";
  auto library = open_library(data_dir, address, size);
  if (!library) {
    std::fprintf(stderr, "cannot prepare the library: %s\n", library.error().display().c_str());
    return 1;
  }
  Rounds transfer;
  for (int round = 0; round < rounds; ++round) {
    const auto curl_target = dir / "curl.bin";
    const double reference = run_program({"curl", "-s", "-o", curl_target.string(), address});
    fs::remove(curl_target);
    if (!transfer.add(our_transfer(*library, data_dir, size), reference)) {
      std::fprintf(stderr, "a transfer round failed\n");
      return 1;
    }
  }
  const auto mib = static_cast<double>(mebibytes);
  std::printf("artifact verification and transfer of %lu MiB, %d rounds each\n", mebibytes, rounds);
  hashing.print("verify_artifact, file in the page cache", "openssl", mib);
  transfer.print("transfer_artifact from a local server (includes its verification)", "curl -o", mib);
  std::printf("  (aim: transfer ratio >= 1.00)\n");
  bench::print_peak_rss();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto mebibytes = bench::size_argument(argc, argv, 2048, max_mebibytes);
  if (!mebibytes) return 2;
  const auto work_dir = bench::make_work_dir("transfer-verify-bench");
  if (!work_dir) return 1;
  const int status = run(*work_dir, *mebibytes);
  fs::remove_all(*work_dir);
  return status;
}
