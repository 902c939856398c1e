// Zip extraction speed of the launcher's extractor on 1 GiB (4,096 small files of 128 KiB and one file
// of 512 MiB, deflated), as a ratio to `unzip` of the same archive, both run here and now. The extractor
// also hashes every file and flushes it to the disk, as an installation must; so the second reference is
// `unzip` followed by `sync`, which makes its files as durable. Each figure is the min and median of
// several runs, each ratio is of the medians, and the peak RSS closes the output.
// Usage: zip_extract [work folder]  (default: a new folder under the system's temporary folder)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/archive/archive.hpp"

#include "bench_setup.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t small_count = 4096;
constexpr std::size_t small_size = 128 << 10;
constexpr std::size_t large_size = 512 << 20;

// Game-like content that deflate can shrink but not erase: text runs and noisy blocks.
void fill(std::vector<char>& buffer, std::uint64_t seed) {
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buffer[i] = (i / 4096) % 2 == 0 ? "tile sprite map "[i % 16] : static_cast<char>(x % 64);
  }
}

void write_inputs(const fs::path& folder) {
  fs::create_directories(folder / "game/small");
  std::vector<char> buffer(small_size);
  for (std::size_t f = 0; f < small_count; ++f) {
    fill(buffer, f + 1);
    std::ofstream(folder / "game/small" / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
        .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  buffer.resize(large_size);
  fill(buffer, 99);
  std::ofstream(folder / "game/disc.iso", std::ios::binary)
      .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

double seconds_of_extractor(const fs::path& archive, const fs::path& destination) {
  const auto start = Clock::now();
  auto context = launcher::archive::ExtractionContext::create(
      destination, 1ull << 40, launcher::download::JobControl::unstoppable(), launcher::install::available_space_probe);
  if (!context) std::exit(1);
  auto done = launcher::archive::extract_archive(*context, archive, launcher::ArchiveFormat::zip, "", nullptr);
  if (!done) {
    std::fprintf(stderr, "extraction failed: %s\n", done.error().code.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("zip-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::printf("writing 1 GiB of inputs and zipping them in %s\n", work.c_str());
  write_inputs(work / "src");
  bench::seconds_of("cd '" + (work / "src").string() + "' && zip -q -r -1 ../bench.zip game");
  fs::remove_all(work / "src");
  const fs::path archive = work / "bench.zip";

  // Warm the page cache once so every run reads the archive from memory; each run starts with nothing
  // left to flush from the one before.
  bench::seconds_of("cat '" + archive.string() + "' > /dev/null");
  bench::seconds_of("sync");
  const auto clean = [](const fs::path& folder) {
    fs::remove_all(folder);
    bench::seconds_of("sync");
  };
  const std::string unzip_command = "unzip -q '" + archive.string() + "' -d '" + (work / "unzip").string() + "'";
  constexpr int runs = 3;
  const auto unzip = bench::spread_of_runs(runs, [&] {
    const double seconds = bench::seconds_of(unzip_command);
    clean(work / "unzip");
    return seconds;
  });
  const auto unzip_sync = bench::spread_of_runs(runs, [&] {
    const double seconds = bench::seconds_of(unzip_command) + bench::seconds_of("sync");
    clean(work / "unzip");
    return seconds;
  });
  const auto ours = bench::spread_of_runs(runs, [&] {
    const double seconds = seconds_of_extractor(archive, work / "ours");
    clean(work / "ours");
    return seconds;
  });
  std::printf("zip extraction of 1 GiB, %d runs each\n", runs);
  bench::print_spread("unzip", unzip);
  bench::print_spread("unzip + sync", unzip_sync);
  bench::print_spread("extractor (SHA-256, flush)", ours);
  bench::print_ratio("unzip", ours, unzip);
  bench::print_ratio("unzip + sync", ours, unzip_sync);
  if (argc <= 1) fs::remove_all(work);
  bench::print_peak_rss();
  return 0;
}
