#pragma once
// Jobs that really run: artifacts served by the scripted test server on 127.0.0.1, fetched by the real
// transfer, installed by the real installation job into the test's data directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/download.hpp"
#include "support/install_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher::download_job_fixture {

using install_fixture::Artifact;
using namespace std::chrono_literals;

// The test CA's server certificate signed again for the archive host and its mirrors, so the clients
// check TLS exactly as they would against the real host.
inline test_server::TestCa archive_ca(const std::filesystem::path& dir) {
  auto ca = test_server::make_test_ca(dir);
  std::ofstream(dir / "archive.ext") << "subjectAltName=DNS:archive.test,DNS:*.archive.test,DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string command = "openssl x509 -req -in " + (dir / "server.csr").string() + " -CA " +
                              ca.ca_certificate.string() + " -CAkey " + (dir / "ca.key").string() +
                              " -CAcreateserial -days 2 -out " + ca.server_certificate.string() + " -extfile " +
                              (dir / "archive.ext").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return ca;
}

// Retries in milliseconds, so that tests of failing sources end quickly.
inline const download::RetryPolicy quick_policy{1ms, 5ms, 1h, 0ms, 5};
// Waits long enough that a stop always lands inside one.
inline const download::RetryPolicy slow_policy{1h, 1h, 24h, 0ms, 5};

// How the server treats one artifact's path.
struct Serving {
  std::string bytes;
  int failures = 0;    // 503 answers before the first real one
  bool stall = false;  // the body stops after its first byte until the test releases it
};

class ArtifactServer {
 public:
  ArtifactServer() : server_([this](const test_server::Request& r) { return answer(r); }) {}

  void serve(const std::string& path, Serving serving) {
    std::lock_guard lock(mutex_);
    paths_[path] = std::move(serving);
  }
  // Lets every stalled body go on, and no later one stall.
  void unstall() {
    {
      std::lock_guard lock(mutex_);
      for (auto& [path, serving] : paths_) serving.stall = false;
    }
    server_.release_stalls();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  test_server::Server& server() { return server_; }

 private:
  test_server::Response answer(const test_server::Request& request) {
    std::lock_guard lock(mutex_);
    const auto found = paths_.find(request.target);
    if (found == paths_.end()) return test_server::Response::text(404, "");
    auto& serving = found->second;
    if (serving.failures > 0) {
      --serving.failures;
      return test_server::Response::text(503, "");
    }
    auto response = test_server::serve_bytes(request, serving.bytes, {.etag = "\"v1\""});
    if (serving.stall && response.body.size() > 1) response.stall_after = 1;
    return response;
  }

  std::mutex mutex_;
  std::map<std::string, Serving> paths_;
  test_server::Server server_;
};

// A library, a data directory and an artifact server; manifests whose artifacts the server holds.
class JobTest : public install_fixture::InstallTest {
 protected:
  // A manifest of raw artifacts of `game`, each served at "/<game>/<artifact id>".
  InstallManifest served_manifest(const std::string& game, const std::vector<Artifact>& artifacts, bool stall = false,
                                  char revision_digit = 'a') {
    auto m = install_fixture::manifest_of(game, artifacts, artifacts.front().file_name, revision_digit);
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
      const std::string path = "/" + game + "/" + artifacts[i].id;
      artifacts_.serve(path, {artifacts[i].bytes, 0, stall});
      m.artifacts[i].url = artifacts_.url(path);
    }
    return m;
  }

  // "status|error JSON" (or "|NULL"), read with the store's busy timeout while the manager writes.
  std::string status_of(const std::string& job) const {
    const auto loaded = download_store::load_job(store(), job);
    if (!loaded) return "unreadable: " + loaded.error().code;
    const auto status = json::write(loaded->status).value_or("");
    return status.substr(1, status.size() - 2) + "|" + (loaded->error ? json::write(*loaded->error).value() : "NULL");
  }

  ArtifactServer artifacts_;
};

// Every event a receiver got, read on demand; waits have no deadline of their own (the test's
// stop or the sender's end ends them).
class EventLog {
 public:
  explicit EventLog(download::EventReceiver receiver) : receiver_(std::move(receiver)) {}

  // Reads events until one satisfies `match`; returns it.
  template <class Match>
  DownloadManagerEvent wait_for(Match match) {
    for (;;) {
      auto event = receiver_.recv(runtime::StopSignal{});
      if (!event) {
        ADD_FAILURE() << "the event channel closed";
        return DownloadManagerError{};
      }
      if (!std::holds_alternative<DownloadManagerEvent>(*event)) continue;
      seen_.push_back(std::get<DownloadManagerEvent>(*event));
      if (match(seen_.back())) return seen_.back();
    }
  }

  // The stateChanged event with that status for that job, among those already read or the next ones.
  DownloadManagerEvent wait_for_state(const std::string& job, DownloadStatus status) {
    const auto match = [&](const DownloadManagerEvent& e) {
      const auto* changed = std::get_if<DownloadStateChanged>(&e);
      return changed && changed->job.id == job && changed->job.status == status;
    };
    if (const auto found = std::ranges::find_if(seen_, match); found != seen_.end()) return *found;
    return wait_for(match);
  }

  // Reads every event already sent, without waiting for more.
  void drain() {
    while (auto event = receiver_.recv(runtime::StopSignal{}, runtime::Clock::now())) {
      if (std::holds_alternative<DownloadManagerEvent>(*event)) seen_.push_back(std::get<DownloadManagerEvent>(*event));
    }
  }

  const std::vector<DownloadManagerEvent>& seen() const { return seen_; }

  // The statuses of the stateChanged events of one job, in order.
  std::vector<DownloadStatus> states_of(const std::string& job) const {
    std::vector<DownloadStatus> states;
    for (const auto& e : seen_) {
      if (const auto* changed = std::get_if<DownloadStateChanged>(&e); changed && changed->job.id == job) {
        states.push_back(changed->job.status);
      }
    }
    return states;
  }

 private:
  download::EventReceiver receiver_;
  std::vector<DownloadManagerEvent> seen_;
};

}  // namespace launcher::download_job_fixture
