// Kills the process that runs the download manager at random moments and starts it again on the same data
// directory, until every queued game is ready: nothing recorded is fetched twice, no game is ever half
// installed, and each start succeeds. The moments come from a seed that the test prints; DOWNLOAD_KILL_SEED
// replays one.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "install/install.hpp"
#include "os/process.hpp"
#include "queue/download_store.hpp"
#include "support/install_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using install_fixture::Artifact;
using install_fixture::sha256_of;

constexpr int kill_runs = 30;
constexpr std::uint64_t slow_chunk = 64 * 1024;  // the slow source closes every answer after this much

// DOWNLOAD_KILL_SEED when set, otherwise a fresh seed; printed either way.
unsigned kill_seed() {
  const char* given = std::getenv("DOWNLOAD_KILL_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("kill moments from seed %u (replay with DOWNLOAD_KILL_SEED=%u)\n", seed, seed);
  return seed;
}

// The first byte a request asked for: 0 without a range.
std::uint64_t range_start(const test_server::Request& request) {
  const auto range = request.header("range");
  std::uint64_t start = 0;
  if (range && range->starts_with("bytes=")) std::from_chars(range->data() + 6, range->data() + range->size(), start);
  return start;
}

class KillTest : public install_fixture::InstallTest {
 protected:
  KillTest() : server_([this](const test_server::Request& r) { return answer(r); }) {}

  test_server::Response answer(const test_server::Request& request) {
    const auto file = files_.find(request.target);
    if (file == files_.end()) return test_server::Response::text(404, "");
    auto response = test_server::serve_file(request, file->second, {.etag = "\"kill\""});
    if (request.target == "/slow.sfc") response.cut_after = slow_chunk;
    return response;
  }

  // A manifest of one artifact served at "/<name>".
  InstallManifest manifest(const std::string& game, const std::string& console, const fs::path& file,
                           ArchiveFormat format, const std::string& entrypoint) {
    const auto name = file.filename().string();
    files_["/" + name] = file;
    const auto bytes = install_fixture::read_file(file);
    return {1,
            game,
            console,
            store_fixture::revision('c'),
            {{"artifact", server_.url("/" + name), name, format, bytes.size(), sha256_of(bytes)}},
            entrypoint,
            1 << 30};
  }

  // Runs the program on the data directory; kills it after `delay` unless it ended first.
  std::optional<os::ExitStatus> run_program(std::optional<std::chrono::milliseconds> delay) {
    os::ProcessCommand command;
    command.program = DOWNLOAD_KILL_PROGRAM;
    command.arguments = {data().string()};
    auto process = os::Process::spawn(command);
    EXPECT_TRUE(process);
    if (!process) return std::nullopt;
    const auto deadline = delay ? runtime::Clock::now() + *delay : runtime::no_deadline;
    auto ended = process->wait(runtime::StopSignal{}, deadline);
    if (ended && *ended) return **ended;
    EXPECT_TRUE(process->kill_and_wait());
    return std::nullopt;
  }

  // Every artifact's recorded bytes, by the path the server serves it at.
  std::map<std::string, std::uint64_t> recorded(const std::vector<std::string>& jobs) {
    std::map<std::string, std::uint64_t> bytes;
    for (const auto& job : jobs) {
      const auto manifest = download_store::load_job_manifest(store(), job);
      const auto artifacts = download_store::load_artifacts(store(), job);
      EXPECT_TRUE(manifest && artifacts);
      if (!manifest || !artifacts) continue;
      const auto target = "/" + manifest->artifacts.at(0).file_name;
      bytes[target] = artifacts->at(0).downloaded_bytes;
    }
    return bytes;
  }

  // A game whose row exists is complete on disk; one without a row has no installation folder.
  void expect_never_half_installed(const std::vector<std::string>& games) {
    for (const auto& game : games) {
      const auto row = install::read_installation(store(), game);
      ASSERT_TRUE(row);
      if (*row) {
        const auto verified = install::load_verified_installation(store(), data(), game);
        EXPECT_TRUE(verified) << game << ": " << verified.error().display();
      }
    }
  }

  std::map<std::string, fs::path> files_;
  test_server::Server server_;
};

TEST_F(KillTest, KilledManagersResumeWithoutRefetchingOrHalfInstalling) {
  const fs::path sources = library.root() / "sources";
  // A slow source (every answer cut short), a large archive, and a plain file.
  install_fixture::write_file(sources / "slow.sfc", std::string(4 << 20, 's'));
  for (int i = 0; i < 3000; ++i) {
    install_fixture::write_file(sources / "many" / ("f" + std::to_string(i) + ".bin"),
                                std::string(2000 + i, 'a' + i % 26));
  }
  install_fixture::write_file(sources / "many" / "game.gba", std::string(8 << 20, 'g'));
  ASSERT_EQ(std::system(("cd " + (sources / "many").string() + " && zip -qr ../large.zip . >/dev/null").c_str()), 0);
  install_fixture::write_file(sources / "plain.sfc", std::string(1 << 20, 'p'));

  const std::vector<std::string> games = {install_fixture::game_a, store_fixture::game(5, "Epsilon").id,
                                          install_fixture::game_b};
  ASSERT_TRUE(store::apply_catalog_snapshot(
      store(),
      store_fixture::snapshot(
          {store_fixture::game(1, "Alpha"), store_fixture::game(2, "Beta"), store_fixture::game(5, "Epsilon", "gba")},
          'c'),
      "2026-01-03T00:00:00Z"));
  std::vector<std::string> jobs;
  for (const auto& m : {manifest(games[0], "snes", sources / "slow.sfc", ArchiveFormat::raw, "slow.sfc"),
                        manifest(games[1], "gba", sources / "large.zip", ArchiveFormat::zip, "game.gba"),
                        manifest(games[2], "snes", sources / "plain.sfc", ArchiveFormat::raw, "plain.sfc")}) {
    jobs.push_back(library.enqueue(m).id);
  }
  ASSERT_TRUE(download_store::set_concurrency(store(), 2));

  std::mt19937 random(kill_seed());
  std::uniform_int_distribution<int> moment(20, 700);
  bool finished = false;
  for (int run = 0; run < kill_runs && !finished; ++run) {
    const auto before = recorded(jobs);
    const auto seen = server_.requests().size();
    const auto ended = run_program(std::chrono::milliseconds(moment(random)));
    if (ended) {
      ASSERT_EQ(*ended, (os::ExitStatus{0, std::nullopt})) << "run " << run;
      finished = true;
    }
    const auto requests = server_.requests();
    for (auto r = requests.begin() + static_cast<std::ptrdiff_t>(seen); r != requests.end(); ++r) {
      EXPECT_GE(range_start(*r), before.at(r->target)) << "run " << run << ": " << r->target;
    }
    expect_never_half_installed(games);
  }
  ASSERT_EQ(run_program(std::nullopt), (os::ExitStatus{0, std::nullopt}));
  const std::map<std::string, std::string> entrypoints = {
      {games[0], "slow.sfc"}, {games[1], "game.gba"}, {games[2], "plain.sfc"}};
  for (const auto& game : games) {
    const auto installed = install::load_verified_installation(store(), data(), game);
    ASSERT_TRUE(installed) << installed.error().display();
    const auto& entry = entrypoints.at(game);
    const auto source = game == games[1] ? sources / "many" / entry : sources / entry;
    EXPECT_EQ(sha256_of(install_fixture::read_file(data() / installed->relative_path / "content" / entry)),
              sha256_of(install_fixture::read_file(source)));
  }
}

}  // namespace
}  // namespace launcher
