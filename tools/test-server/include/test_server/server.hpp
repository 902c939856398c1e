#pragma once
// A scripted HTTP/1.1 server for tests: it listens on 127.0.0.1 (plain or TLS), hands every request to
// the test's handler and sends back exactly what the handler scripted, including the misbehaviour real
// servers show (bodies cut short, stalls, wrong validators, redirects).
//
//   test_server::Server server([&](const test_server::Request& request) {
//     return test_server::serve_bytes(request, payload, {.etag = "\"v1\""});
//   });
//   fetch(server.url("/file.bin"));
//   EXPECT_EQ(server.requests().at(0).header("range"), "bytes=100-");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;          // as written on the request line, for example "/a?b=c"
  Headers headers;             // in the order received, names as sent
  std::string body;            // a body announced with Content-Length
  std::size_t connection = 0;  // which accepted connection carried it, counted from 0

  // The first value of a header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// What goes back for one request. Every field has a plain default: 200, no headers, an empty body
// announced with Content-Length.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::filesystem::path> body_file;  // send this file's bytes instead of `body`
  std::uint64_t file_offset = 0;                   // the part of `body_file` to send
  std::optional<std::uint64_t> file_length;        // to its end when absent

  bool chunked = false;                         // Transfer-Encoding: chunked instead of Content-Length
  bool close_delimited = false;                 // neither: the body ends when the connection closes
  std::optional<std::uint64_t> content_length;  // announce this length instead of the true one
  std::optional<std::uint64_t> cut_after;       // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;     // stop after this many body bytes until released
  bool stall_before_head = false;               // send nothing at all until released

  Response& header(std::string name, std::string value);
  std::uint64_t body_size() const;

  static Response text(int status, std::string body, std::string content_type = "text/plain");
  static Response json(std::string body, int status = 200);
  static Response redirect(int status, std::string location);
  static Response not_modified(std::string etag);
};

using Handler = std::function<Response(const Request&)>;

// Validators and range behaviour of a served resource.
struct Resource {
  std::string etag{};           // sent when not empty
  std::string last_modified{};  // sent when not empty
  std::string date{};           // sent when not empty
  std::string content_type = "application/octet-stream";
  bool honour_range = true;     // false: always the whole resource with 200
  bool honour_if_range = true;  // false: serve the range even when If-Range does not match
};

// Answers a GET for `bytes` as a static file server does: 200 with the whole resource, 206 with the
// requested "bytes=first-[last]" or "bytes=-suffix" range (when If-Range, if any, matches the ETag or
// the Last-Modified text), or 416 with "bytes */length" for a range that starts past the end.
Response serve_bytes(const Request& request, std::string bytes, const Resource& resource = {});
// The same for a file on disk, streamed from it (for large bodies).
Response serve_file(const Request& request, const std::filesystem::path& file, const Resource& resource = {});

// An HTTP date (IMF-fixdate), for Last-Modified and Date headers.
std::string http_date(std::chrono::system_clock::time_point time);

// A certificate authority made with the `openssl` command, and a server certificate it signed for
// "localhost" and 127.0.0.1.
struct TestCa {
  std::filesystem::path ca_certificate;      // what the client trusts
  std::filesystem::path server_certificate;  // what the server presents
  std::filesystem::path server_key;
};
// Writes the files into `directory` (which must exist). Throws std::runtime_error when openssl fails.
TestCa make_test_ca(const std::filesystem::path& directory);

class Server {
 public:
  // Plain HTTP on 127.0.0.1, on a port the system picks. Throws std::runtime_error when it cannot listen.
  explicit Server(Handler handler);
  // HTTPS with the server certificate of `ca`; with `tls_1_1_only`, a server that speaks nothing newer
  // than TLS 1.1, which clients must refuse.
  Server(Handler handler, const TestCa& ca, bool tls_1_1_only = false);
  // Stops listening, releases every stall, closes every connection and joins its threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" + path, or "https://localhost:<port>" + path for a TLS server.
  std::string url(std::string_view path = "/") const;

  void set_handler(Handler handler);
  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;

  // How many responses are stalled right now; waiting returns false if `count` is not reached within
  // a generous bound (a safety net against a hanging test, not a timing assertion).
  std::size_t stalled() const;
  bool wait_for_stalled(std::size_t count) const;
  // Lets every stalled response go on.
  void release_stalls();

 private:
  struct State;
  void listen_on_loopback(Handler handler);
  void start();

  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

}  // namespace test_server
