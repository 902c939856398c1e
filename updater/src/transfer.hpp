#pragma once
// One HTTPS request of the updater: a client made for it from the updater's settings, the answer's
// head, and its body read within a size limit.
#include <cstdint>
#include <optional>
#include <vector>

#include "os/http_client.hpp"
#include "updater/updater.hpp"

namespace updater::transfer {

struct Client {
  launcher::http::Client http;
  bool https_only;
};

// A client made anew from `context` and `request_timeout`, the client settings applied last.
// A client that cannot be built is an HttpClient error.
Outcome<Client> make_client(const UpdateContext& context, std::optional<std::chrono::milliseconds> request_timeout);

// Sends a GET of `url` and waits for the answer's head. Failures are HttpClient errors.
Outcome<launcher::http::Response> send(const Client& client, const launcher::url::Url& url, const Headers& headers,
                                       const launcher::runtime::StopSignal& stop);

// The body length the answer declares, if it declares one.
std::optional<std::uint64_t> declared_length(const launcher::http::Response& response);

// Reads the whole body, refusing a declared length above `limit` before reading and a body that would
// pass it while reading (ResponseTooLarge); `on_chunk` runs for every kept chunk unless stopped.
Outcome<std::vector<std::uint8_t>> read_body(launcher::http::Response& response, std::uint64_t limit,
                                             const ChunkCallback& on_chunk, const launcher::runtime::StopSignal& stop);

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// A copy of `headers` with `accept` added unless an Accept header is already there.
Headers with_accept(Headers headers, std::string_view accept);

}  // namespace updater::transfer
