#pragma once
// What the tests of the catalog API client, the sync, the access commands and the manifest fetch share:
// a well-formed token, the server's access answers, and a refused port.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/api.hpp"
#include "test_server/server.hpp"

namespace launcher::testing {

inline const std::string token = std::string(api::token_prefix) + "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
inline const std::string other_token = std::string(api::token_prefix) + std::string(43, 'Z');

inline std::string private_access_json(
    const std::string& credential_fields = R"("label":"Casa","createdAt":"2026-01-01T00:00:00+00:00")") {
  return R"({"mode":"private","credential":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)" + credential_fields + "}}";
}

// `text` `count` times over: long texts of characters that take more than one byte.
inline std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A port on 127.0.0.1 where nothing listens: the server that had it is gone.
inline std::uint16_t refused_port() {
  test_server::Server server([](const test_server::Request&) { return test_server::Response{}; });
  return server.port();
}

inline api::ApiClient client_for(const std::string& address, std::optional<std::string> key = std::nullopt,
                                 const api::ClientOptions& options = {}) {
  return api::ApiClient::create(address, std::move(key), options).value();
}

// A total time-out short enough that a stalled server's test ends soon.
inline const api::ClientOptions impatient{.total_timeout = std::chrono::milliseconds(200)};

}  // namespace launcher::testing
