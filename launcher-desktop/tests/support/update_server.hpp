#pragma once
// An HTTPS update channel for tests: the scripted test server with a test CA, a minisign key made at test
// time, and the update service built against them as the application builds it.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "minisign_tool.hpp"
#include "support/temp_folder.hpp"
#include "test_server/server.hpp"
#include "updates/configure_updater.hpp"
#include "updates/update_service.hpp"

namespace launcher::updates::test {

// The package the channel serves: an NSIS executable signed for 1.0.13.
inline const std::string installer_bytes = "MZ" + std::string(300'000, 'i');

class UpdateChannel {
 public:
  UpdateChannel() {
    ca_ = test_server::make_test_ca(dir_.path());
    server_ =
        std::make_unique<test_server::Server>([](const test_server::Request&) { return test_server::Response{}; }, ca_);
    signature_ = key_.sign(installer_bytes, "timestamp:1700000000\tfile:setup.exe\tversion:1.0.13");
  }

  test_server::Server& server() { return *server_; }
  const std::filesystem::path& ca_file() const { return ca_.ca_certificate; }
  const updater::test::MinisignKey& key() const { return key_; }
  const std::string& signature() const { return signature_; }

  // The raw "updater" settings as the application's configuration would hold them.
  nlohmann::json settings() const {
    return {
        {"pubkey", key_.public_key()}, {"endpoints", {server_->url("/latest.json")}}, {"requireSignedVersion", true}};
  }

  // A manifest announcing `version` with its installer at `path` (an absolute URL when it has a scheme).
  std::string manifest(const std::string& version, const std::string& path, const std::string& signature) const {
    const auto url = path.find("://") == std::string::npos ? server_->url(path) : path;
    return nlohmann::json{{"version", version},
                          {"notes", "Correções"},
                          {"platforms", {{"windows-x86_64-nsis", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  // From now on: the signed manifest of 1.0.13 at "/latest.json" and its installer at any other path.
  void serve_release() {
    server_->set_handler([release = manifest("1.0.13", "/setup.exe", signature_)](const test_server::Request& request) {
      if (request.target == "/latest.json") return test_server::Response::json(release);
      test_server::Response installer;
      installer.body = installer_bytes;
      return installer;
    });
  }

  // The service the application builds, with its rules, this channel's CA and `deadline` for checks.
  UpdateService service(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    auto config = updater::Config::from_json(settings());
    auto built = updater::UpdaterBuilder({"Launcher", *updater::Version::parse("1.0.12")}, *config)
                     .set_size_limits(release_manifest_limit, installer_limit)
                     .set_client_settings([ca = ca_.ca_certificate](updater::ClientConfig client) {
                       client = configure_update_client(std::move(client));
                       client.ca_file = ca;
                       return client;
                     })
                     .build();
    if (!built) throw std::runtime_error(built.error().display());
    return UpdateService("1.0.12", {UpdaterSetup::Ready{*std::move(built)}}, deadline);
  }

 private:
  launcher::test::TempFolder dir_{"update-channel"};
  test_server::TestCa ca_;
  updater::test::MinisignKey key_;
  std::unique_ptr<test_server::Server> server_;
  std::string signature_;
};

}  // namespace launcher::updates::test
