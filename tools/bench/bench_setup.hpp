#pragma once
// What every benchmark program reads from its command line and where it keeps its files.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The optional first argument: a size in MiB from 1 to `max`. Prints the usage and gives nothing when
// the argument is off.
inline std::optional<unsigned long> size_argument(int argc, char** argv, unsigned long fallback, unsigned long max) {
  if (argc < 2) return fallback;
  char* end = nullptr;
  const unsigned long mebibytes = std::strtoul(argv[1], &end, 10);
  if (*end != '\0' || mebibytes == 0 || mebibytes > max) {
    std::fprintf(stderr, "usage: %s [size in MiB, 1 to %lu]\n", argv[0], max);
    return std::nullopt;
  }
  return mebibytes;
}

// A fresh folder under the temporary directory, named after the benchmark.
inline std::optional<std::filesystem::path> make_work_dir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

// Runs a reference command through the shell and gives its wall time; a failing command ends the
// benchmark, since its ratio would mean nothing.
inline double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest and the middle of several runs of the same work.
struct Spread {
  double min = 0;
  double median = 0;
};

inline Spread spread_of(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return {runs.front(), runs[runs.size() / 2]};
}

// Runs `work` `count` times; each run gives its own time (seconds, milliseconds: the caller's unit).
template <class F>
Spread spread_of_runs(int count, F work) {
  std::vector<double> runs;
  for (int i = 0; i < count; ++i) runs.push_back(work());
  return spread_of(std::move(runs));
}

// One figure: its name, the min and median of its runs in seconds (in ms when the median is below a
// second), and the throughput at the median when the runs moved `mebibytes`.
inline void print_spread(const std::string& name, const Spread& runs, double mebibytes = 0) {
  const bool ms = runs.median < 1;
  const double scale = ms ? 1e3 : 1;
  const char* unit = ms ? "ms" : "s";
  std::printf("  %-28s min %8.2f %s, median %8.2f %s", name.c_str(), runs.min * scale, unit, runs.median * scale, unit);
  if (mebibytes > 0) std::printf(" (%.0f MiB/s at the median)", mebibytes / runs.median);
  std::printf("\n");
}

// Our median time over the reference's, and which of the two is faster; `aim` follows when given.
inline void print_ratio(const std::string& reference, const Spread& ours, const Spread& theirs,
                        const std::string& aim = "") {
  const double ratio = ours.median / theirs.median;
  const char* verdict = ratio < 0.995 ? "ours is faster" : ratio > 1.005 ? "ours is slower" : "as fast";
  std::printf("  ratio to %s: %.2f (our median / its median, below 1 ours is faster): %s%s\n", reference.c_str(), ratio,
              verdict, aim.empty() ? "" : ("; aim " + aim).c_str());
}

// The most memory this process and the largest of its finished children held at once.
inline void print_peak_rss() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("peak RSS: this process %.1f MiB, largest reference command %.1f MiB\n", self.ru_maxrss / 1024.0,
              children.ru_maxrss / 1024.0);
}

}  // namespace bench
