// Extraction speed of the 7z reader on 1 GiB of LZMA2 data, as a ratio to `xz -dc -T1` of the same data
// compressed with the same LZMA2 settings, and to `7zz x -mmt1` of the same archive, all run here and now.
// Each figure is the min and median of several runs, each ratio is of the medians, and the peak RSS
// closes the output.
// Usage: sevenz_extract [work folder]  (default: a new folder under the system's temporary folder)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sevenz/decoder.hpp"
#include "sevenz/reader.hpp"

#include "bench_setup.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t file_count = 64;
constexpr std::size_t file_size = 16 << 20;  // 64 files of 16 MiB: 1 GiB
// One LZMA2 setting for both tools (fast mode, 8 MiB dictionary), compressed on all cores to keep set-up short.
const char* const sevenzip_settings = "-m0=LZMA2:d=8m:a=0:fb=32:mf=hc4:lc=3:lp=0:pb=2 -mmt=on -ms=on";
const char* const xz_settings = "--lzma2=dict=8MiB,mode=fast,nice=32,mf=hc4,lc=3,lp=0,pb=2 -T0";

// Game-like content: runs of text, structured records and noisy blocks, so LZMA2 does real work.
void write_inputs(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<char> buffer(file_size);
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* const words[] = {"level", "sprite", "palette", "sound", "bank", "tile", "map ", "enemy\n"};
  for (std::size_t f = 0; f < file_count; ++f) {
    std::size_t i = 0;
    while (i < buffer.size()) {
      const std::uint64_t kind = next() % 3;
      const std::size_t run = std::min<std::size_t>(buffer.size() - i, 512 + next() % 4096);
      for (std::size_t k = 0; k < run; ++k, ++i) {
        if (kind == 0) {
          const char* word = words[(i / 7 + next() % 2) % 8];
          buffer[i] = word[k % 5];
        } else if (kind == 1) {
          buffer[i] = static_cast<char>((k % 16 < 4) ? (i >> 4) : (k * 31 % 7));
        } else {
          buffer[i] = static_cast<char>(next() % 64);
        }
      }
    }
    std::ofstream(folder / ("file" + std::to_string(f) + ".bin"), std::ios::binary).write(buffer.data(), buffer.size());
  }
}

// Decodes every entry of the archive, reading 64 KiB at a time as the extractor does.
double seconds_of_reader(const fs::path& archive, std::uint64_t& bytes) {
  const auto start = Clock::now();
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) std::exit(1);
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) std::exit(1);
  ::madvise(mapped, static_cast<std::size_t>(info.st_size), MADV_SEQUENTIAL);
  auto source = std::make_unique<sevenz::SpanSource>(
      std::span(static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(info.st_size)), 16 << 20);
  auto* budget = source.get();
  auto reader = sevenz::open_7z_archive(std::move(source), {});
  if (!reader) {
    std::fprintf(stderr, "open: %s\n", sevenz::to_string(reader.error()).c_str());
    std::exit(1);
  }
  budget->set_budget(sevenz::unlimited_budget);
  std::vector<std::uint8_t> chunk(1 << 16);
  bytes = 0;
  auto walked = sevenz::for_each_entries(*reader, sevenz::header_memory_limit_kb,
                                         [&](const sevenz::Entry7z&, sevenz::ByteReader& data) -> sevenz::Result<void> {
                                           for (;;) {
                                             auto n = data.read(chunk);
                                             if (!n) return std::unexpected(sevenz::Archive7zError::from_io(n.error()));
                                             if (*n == 0) return {};
                                             bytes += *n;
                                           }
                                         });
  if (!walked) {
    std::fprintf(stderr, "extract: %s\n", sevenz::to_string(walked.error()).c_str());
    std::exit(1);
  }
  ::munmap(mapped, static_cast<std::size_t>(info.st_size));
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_folder = argc < 2;
  const fs::path work = fs::absolute(
      own_folder ? fs::temp_directory_path() / ("sevenz-bench-" + std::to_string(::getpid())) : fs::path(argv[1]));
  const fs::path inputs = work / "inputs";
  const fs::path archive = work / "data.7z";
  const fs::path stream = work / "data.tar.xz";
  if (!fs::exists(archive) || !fs::exists(stream)) {
    std::printf("preparing 1 GiB of input and compressing it with 7zz and xz...\n");
    write_inputs(inputs);
    bench::seconds_of("cd '" + inputs.string() + "' && 7zz a -bd -y " + sevenzip_settings + " '" + archive.string() +
                      "' . > /dev/null");
    bench::seconds_of("tar -C '" + inputs.string() + "' -cf - . | xz " + xz_settings + " > '" + stream.string() + "'");
    fs::remove_all(inputs);
  }
  // The median discounts a first run that reads the archive from a cold page cache.
  constexpr int runs = 3;
  std::uint64_t bytes = 0;
  const auto ours = bench::spread_of_runs(runs, [&] { return seconds_of_reader(archive, bytes); });
  const auto xz = bench::spread_of_runs(
      runs, [&] { return bench::seconds_of("xz -dc -T1 '" + stream.string() + "' > /dev/null"); });
  const auto sevenzip = bench::spread_of_runs(
      runs, [&] { return bench::seconds_of("7zz x -mmt1 -so '" + archive.string() + "' > /dev/null"); });
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("7z extraction of %.0f MiB, %d runs each\n", mib, runs);
  bench::print_spread("sevenz reader", ours, mib);
  bench::print_spread("xz -dc -T1", xz, mib);
  bench::print_spread("7zz x -mmt1", sevenzip, mib);
  bench::print_ratio("xz -dc -T1", ours, xz, "1.11 or less (at least 0.90 of its speed)");
  bench::print_ratio("7zz x -mmt1", ours, sevenzip);
  if (own_folder) fs::remove_all(work);
  bench::print_peak_rss();
  return 0;
}
