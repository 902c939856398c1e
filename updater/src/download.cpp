/*
 * Fetches an update package into memory and gives it out only after its signature verifies.
 * Update::download() sends the request, turns a status outside 200 to 299 into an error with its
 * reason phrase, and reads the body under the package limit. The chunk callback is handed to the
 * body reader, the finish callback runs once the body is complete, and the signature check comes
 * last.
 */
#include "transfer.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

// Standard reason phrases of the statuses a download may meet.
std::string_view reason_phrase(int status) {
  // Searched from the front, but no code appears twice, so the order has no effect. 2xx codes are
  // absent because download() asks for a phrase only outside that range.
  static constexpr std::pair<int, std::string_view> phrases[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
  };
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

}  // namespace

Outcome<std::vector<std::uint8_t>> Update::download(const ChunkCallback& on_chunk, const FinishCallback& on_finish,
                                                    const launcher::runtime::StopSignal& stop) const {
  const auto headers = transfer::with_accept(context.headers, "application/octet-stream");
  // check() cleared the request time-out in this context, so none is passed here unless the caller
  // put one in.
  const auto client = transfer::make_client(context, context.request_timeout);
  if (!client) return failure(client.error());
  auto response = transfer::send(*client, download_url, headers, stop);
  if (!response) return failure(response.error());
  const int status = response->status();
  // With redirects switched off, a 302 ends up here and reads "Download request failed with
  // status: 302 Found".
  if (status < 200 || status > 299) {
    return failure(UpdaterError::transfer_failed("Download request failed with status: " + std::to_string(status) +
                                                 " " + std::string(reason_phrase(status))));
  }
  auto body = transfer::read_body(*response, context.package_limit, on_chunk, stop);
  if (!body) return failure(body.error());
  // A stop that arrives after the last chunk is caught here, so on_finish does not run and nothing
  // is verified.
  if (stop.stop_requested()) {
    return failure(UpdaterError::wrap(ErrorKind::HttpClient, "the download was cancelled"));
  }
  // Marks the end of the transfer, not acceptance: the check below can still fail.
  if (on_finish) on_finish();
  auto verified =
      verify_signature(*body, signature, context.settings.pubkey, version, context.settings.require_signed_version);
  if (!verified) return failure(verified.error());
  // Moved, since a copy of a package of up to 256 MiB under the default limit would double the
  // memory.
  return std::move(*body);
}

}  // namespace updater
