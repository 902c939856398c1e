// The HTTP client over one answer received on a loopback connection, the input being the raw bytes of
// the answer (status line, head and body), then every reader of that answer's headers: the header text
// rule, the resume validator, the range checks of artifact and package downloads, Retry-After and the
// JSON content type, and the capped body reader. Headers the client hands out are single trimmed lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/api.hpp"
#include "downloads/download_transfer.hpp"
#include "emulators/packages/package_transfer.hpp"
#include "loopback_server.hpp"
#include "os/http_client.hpp"
#include "queue/download_http.hpp"
#include "queue/download_retry.hpp"
#include "round_trip.hpp"

namespace http = launcher::http;
namespace dh = launcher::download_http;
using launcher::fuzz::finding;

namespace {

void check_header_lines(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    for (const std::string_view text : {std::string_view(name), std::string_view(value)}) {
      if (text.find_first_of("\r\n") != std::string_view::npos) finding("a header holds a line break", text);
    }
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) finding("an untrimmed header value", value);
  }
}

void read_headers(http::Response& response) {
  for (const auto name : {"etag", "content-range", "content-length", "content-type", "retry-after", "last-modified"}) {
    (void)dh::header_text(response, name);
  }
  if (const auto etag = launcher::emulator_install::response_etag(response); etag && etag->empty()) {
    finding("an empty resume validator", "");
  }
  (void)launcher::emulator_install::check_package_response(response, 100, 1000);
  (void)dh::retry_after(response.header("retry-after"));
  if (const auto range = response.header("content-range")) (void)dh::check_content_range(*range, 100, 1000);
  (void)launcher::api::is_json_content_type(response.header("content-type"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static launcher::fuzz::LoopbackServer server;
  server.set_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  auto response = launcher::fuzz::loopback_client().send(server.request("/file.bin"));
  if (!response) return 0;
  if (response->status() < 0 || response->status() > 999) finding("a status outside 0-999", "");
  check_header_lines(response->headers());
  read_headers(*response);
  (void)launcher::api::read_body(*response, 65536);
  return 0;
}
