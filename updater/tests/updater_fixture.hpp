#pragma once
// Updaters pointed at the scripted test server, and release manifests for it to answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server/server.hpp"
#include "updater/updater.hpp"

namespace updater::test {

// Plain-HTTP endpoints need the insecure-transport switch; the https rule is tested on its own.
inline Config plain_http_config(const std::vector<std::string>& endpoints, const std::string& pubkey = "key") {
  auto config = Config::from_json({{"endpoints", endpoints},
                                   {"pubkey", pubkey},
                                   {"requireSignedVersion", true},
                                   {"dangerousInsecureTransportProtocol", true}});
  EXPECT_TRUE(config) << config.error().display();
  return config.value_or(Config{});
}

inline UpdaterBuilder builder_for(const Config& config, const char* running_version = "1.0.12") {
  return UpdaterBuilder({"Launcher", *Version::parse(running_version)}, config);
}

inline Updater build(UpdaterBuilder builder) {
  auto updater = std::move(builder).build();
  EXPECT_TRUE(updater) << updater.error().display();
  return *std::move(updater);
}

// A manifest naming one download for this build.
inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature = "c2ln") {
  return nlohmann::json{{"version", version},
                        {"notes", "Correções"},
                        {"pub_date", "2026-05-01T12:00:00Z"},
                        {"platforms", {{"windows-x86_64-nsis", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

// The address of a port nothing listens on any more.
inline std::string refused_url(const std::string& path) {
  test_server::Server closed([](const test_server::Request&) { return test_server::Response{}; });
  return closed.url(path);
}

}  // namespace updater::test
