// The archive host's metadata answer over a loopback connection, the input being the answer's body
// (announced with its length and served with 200): read only when it is one strict JSON object with a
// "result" member, which is then handed on as a value that writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "downloads/download_mirrors_internal.hpp"
#include "loopback_server.hpp"
#include "round_trip.hpp"

namespace http = launcher::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static launcher::fuzz::LoopbackServer server;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  server.set_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body));
  const auto result = launcher::download_http::read_json_response(launcher::fuzz::loopback_client(),
                                                                  server.request("/metadata/item/workable_servers"));
  if (!result) return 0;
  const auto written = result->dump();
  const auto again = nlohmann::json::parse(written, nullptr, false);
  if (again.is_discarded() || again != *result)
    launcher::fuzz::finding("a metadata result that does not read back", written);
  return 0;
}
