#pragma once
// A scripted catalog API on 127.0.0.1 for the command tests: the manifests it publishes and the artifacts
// they name.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/install_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher::desktop::test {

// The catalog API's manifests and the artifacts they name.
class CatalogAndFiles {
 public:
  CatalogAndFiles() : server_([this](const test_server::Request& r) { return answer(r); }) {}

  // The game's manifest, its artifact served at "/files/<game>/<revision>".
  InstallManifest publish(const std::string& game, char revision_digit = 'a') {
    const install_fixture::Artifact rom = install_fixture::rom(std::string("rom of ") + revision_digit);
    auto m = install_fixture::manifest_of(game, {rom}, rom.file_name, revision_digit);
    const std::string path = "/files/" + game + "/" + revision_digit;
    m.artifacts[0].url = server_.url(path);
    std::lock_guard lock(mutex_);
    manifests_[game] = json::write(m).value();
    files_[path] = rom.bytes;
    return m;
  }

  std::string base() const { return server_.url(""); }
  // From now on every manifest answer waits until `release`.
  void stall_manifests() {
    std::lock_guard lock(mutex_);
    stall_ = true;
  }
  bool wait_stalled() const { return server_.wait_for_stalled(1); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      stall_ = false;
    }
    server_.release_stalls();
  }
  std::vector<test_server::Request> manifest_requests() const {
    std::vector<test_server::Request> found;
    for (auto& r : server_.requests()) {
      if (r.target.starts_with("/api/")) found.push_back(std::move(r));
    }
    return found;
  }

 private:
  test_server::Response answer(const test_server::Request& request) {
    std::lock_guard lock(mutex_);
    for (const auto& [game, text] : manifests_) {
      if (request.target != "/api/games/" + game + "/manifest") continue;
      auto response = test_server::Response::json(text);
      response.stall_before_head = stall_;
      return response;
    }
    if (const auto file = files_.find(request.target); file != files_.end()) {
      return test_server::serve_bytes(request, file->second);
    }
    return test_server::Response::json(R"({"error":"not found"})", 404);
  }

  std::mutex mutex_;
  bool stall_ = false;
  std::map<std::string, std::string> manifests_, files_;
  test_server::Server server_;
};

}  // namespace launcher::desktop::test
