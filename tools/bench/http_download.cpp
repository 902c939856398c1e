// Throughput of the HTTP client downloading one large file from a local server into a file, as a ratio
// to `curl -o` fetching the same file from the same server in the same run. Each side's figure is the
// min and median of several runs, the ratio is of the medians, and the peak RSS closes the output.
//
//   http_download_bench [size in MiB, default 1024]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "os/http_client.hpp"
#include "test_server/server.hpp"

#include "bench_setup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr unsigned long max_mebibytes = 64 * 1024;

bool write_payload(const fs::path& path, std::uint64_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::string block(1 << 20, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {  // incompressible, cheap to make
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(&block[i], &state, 8);
    }
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    if (std::fwrite(block.data(), 1, length, file) != length) break;
  }
  return std::fclose(file) == 0 && fs::file_size(path) == size;
}

// Seconds our client takes to bring the URL into `target`, or a negative number on failure.
double our_client(const std::string& address, const fs::path& target) {
  const auto start = Clock::now();
  auto client = launcher::http::Client::create({});
  if (!client) return -1;
  auto response = client->send({launcher::url::parse(address).value(), {}});
  if (!response || response->status() != 200) return -1;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto read = response->read([&](std::string_view chunk) {
    return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  });
  ::close(fd);
  if (!read) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds `curl -s -o target URL` takes, or a negative number on failure.
double reference_curl(const std::string& address, const fs::path& target) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("curl", "curl", "-s", "-o", target.c_str(), address.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto size = bench::size_argument(argc, argv, 1024, max_mebibytes);
  if (!size) return 2;
  const unsigned long mebibytes = *size;
  const auto work_dir = bench::make_work_dir("http-download-bench");
  if (!work_dir) return 1;
  const fs::path dir = *work_dir;
  const auto source = dir / "payload.bin";
  if (!write_payload(source, std::uint64_t{mebibytes} << 20)) {
    std::fprintf(stderr, "cannot write the payload into %s\n", dir.c_str());
    fs::remove_all(dir);
    return 1;
  }

  test_server::Server server(
      [&](const test_server::Request& request) { return test_server::serve_file(request, source); });
  const auto address = server.url("/payload.bin");
  // The payload was just written, so both sides read it from the page cache from their first run on.
  constexpr int runs = 5;
  bool failed = false;
  const auto checked = [&](double seconds, const fs::path& target) {
    std::error_code missing;
    failed = failed || seconds < 0 || fs::file_size(target, missing) != fs::file_size(source);
    return seconds;
  };
  const auto reference =
      bench::spread_of_runs(runs, [&] { return checked(reference_curl(address, dir / "curl.bin"), dir / "curl.bin"); });
  const auto ours =
      bench::spread_of_runs(runs, [&] { return checked(our_client(address, dir / "ours.bin"), dir / "ours.bin"); });
  fs::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  const auto mib = static_cast<double>(mebibytes);
  std::printf("http download of %lu MiB, %d runs each\n", mebibytes, runs);
  bench::print_spread("client", ours, mib);
  bench::print_spread("curl -o", reference, mib);
  bench::print_ratio("curl -o", ours, reference);
  bench::print_peak_rss();
  return 0;
}
