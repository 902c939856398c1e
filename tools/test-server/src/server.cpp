/*
 * Runs a scripted HTTP server on a loopback socket, with one thread that accepts and one more per
 * connection. A connection's thread reads a request, records it, calls the handler and sends the
 * returned response with its scripted framing, stalls and cuts, then reads on or closes. The
 * threads share one State, whose mutex guards what changes after start-up. The listener, wake
 * descriptor and TLS context must be ready before the accept thread starts, and shutdown joins
 * that thread before it takes the connection list. The range helpers build responses for handlers
 * that serve a fixed resource.
 */
#include "test_server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

namespace test_server {
namespace {

// The limit is tested before a read, so the buffered bytes can pass it by up to one read buffer.
// Going over it, or over the body limit, drops the connection without a response.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 1024 * 1024;
// Bounds how much of a body is copied at a time, so a large file is not loaded whole. It is also
// the largest chunk sent with chunked encoding.
constexpr std::size_t piece_bytes = 256 * 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can have as plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the argument, so it must not outlive the text it came from.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Both names are lowered before comparing, and the first match wins when a header is repeated. The
// value is returned as a copy.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  const auto wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Reads errno, so call it straight after the failing system call, before anything else can change
// it.
[[noreturn]] void fail_system(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string reason_phrase(int status) {
  // The table is built once on first use and then only read, so connection threads can look things
  // up without a lock. A status missing from it, such as 418, still gets a valid status line with
  // the word "Status".
  static const std::map<int, std::string> phrases{{200, "OK"},
                                                  {204, "No Content"},
                                                  {206, "Partial Content"},
                                                  {301, "Moved Permanently"},
                                                  {302, "Found"},
                                                  {303, "See Other"},
                                                  {304, "Not Modified"},
                                                  {307, "Temporary Redirect"},
                                                  {308, "Permanent Redirect"},
                                                  {400, "Bad Request"},
                                                  {401, "Unauthorized"},
                                                  {403, "Forbidden"},
                                                  {404, "Not Found"},
                                                  {416, "Range Not Satisfiable"},
                                                  {429, "Too Many Requests"},
                                                  {431, "Request Header Fields Too Large"},
                                                  {500, "Internal Server Error"},
                                                  {501, "Not Implemented"},
                                                  {502, "Bad Gateway"},
                                                  {503, "Service Unavailable"}};
  const auto found = phrases.find(status);
  return found == phrases.end() ? "Status" : found->second;
}

// One connection's bytes, plain or through TLS.
class Stream {
 public:
  // Takes ownership of `ssl`, which may be null for plain HTTP, but not of the descriptor, which
  // the server closes after joining the connection's thread.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // 0 at the end of the stream or on any failure.
  std::size_t read_some(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      // SSL_read takes its length as an int, so the size is capped at 1 << 30 to keep the
      // conversion in range.
      const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  // Loops because one send may take only part of the data; the view shrinks by what was accepted.
  // Returns false on the first failure, when some bytes may already be out. Empty data succeeds
  // without a call.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t sent;
      if (ssl_ != nullptr) {
        sent = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      } else {
        // MSG_NOSIGNAL covers this call alone. SSL_write has no such flag and relies on SIGPIPE
        // being ignored, which listen_on_loopback arranges.
        sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
      }
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A served connection's thread with its descriptor. The thread must be joined before this is
// destroyed, since destroying a joinable std::thread ends the process, and the descriptor is
// closed only after that join.
struct Connection {
  std::thread thread;
  int fd;
};

// A byte range of the served resource chosen by a Range header.
struct Selection {
  int status;
  std::uint64_t offset;
  std::uint64_t length;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Nineteen digits are the most that always fit: 9999999999999999999 is below 2^64, so neither
  // the loop nor a later + 1 can overflow. Signs, spaces and other characters are rejected.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// True means the range may be served; a request without If-Range counts as a match. The comparison
// is exact text, for the date as well.
bool if_range_matches(const Request& request, const Resource& resource) {
  const auto validator = request.header("if-range");
  if (!validator || !resource.honour_if_range) return true;
  // A weak ETag does not promise identical bytes, so it cannot justify joining a range to an
  // earlier download. With W/"v1" the ETag comparison is skipped and only Last-Modified can match.
  const bool strong_etag = !resource.etag.empty() && !resource.etag.starts_with("W/");
  return (strong_etag && *validator == resource.etag) ||
         (!resource.last_modified.empty() && *validator == resource.last_modified);
}

// Falls back to the whole resource when ranges are off, If-Range fails, or the header is missing,
// has another unit, or lists several ranges.
Selection select_range(const Request& request, std::uint64_t total, const Resource& resource) {
  const Selection whole{200, 0, total};
  const auto range = request.header("range");
  if (!resource.honour_range || !range || !range->starts_with("bytes=") || !if_range_matches(request, resource)) {
    return whole;
  }
  const std::string_view spec = std::string_view(*range).substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  const auto first = parse_number(trim(spec.substr(0, dash)));
  const auto last = parse_number(trim(spec.substr(dash + 1)));
  if (!first) {  // "-suffix": the last bytes
    if (!last) return whole;
    if (*last == 0 || total == 0) return {416, 0, 0};
    // A suffix longer than the resource means all of it. With total 1000, "bytes=-200" gives
    // offset 800 and length 200, while "bytes=-5000" gives offset 0 and length 1000.
    const auto length = std::min(*last, total);
    return {206, total - length, length};
  }
  if (*first >= total) return {416, 0, 0};
  // A range that runs backwards, such as "bytes=9-5", is invalid rather than unsatisfiable, so it
  // is ignored and the answer is 200.
  if (last && *last < *first) return whole;
  // The last position in the header is inclusive, while `end` is one past it. With total 1000,
  // "bytes=100-199" gives end 200 and length 100, and "bytes=900-4999" is clamped to end 1000 and
  // length 100.
  const auto end = last ? std::min(*last + 1, total) : total;
  return {206, *first, end - *first};
}

// Builds status and headers and leaves the chosen part in file_offset and file_length; the callers
// attach the bytes. On 416 it returns early with file_length unset, so callers must test the
// status before reading it.
Response ranged_response(const Request& request, std::uint64_t total, const Resource& resource) {
  const auto selection = select_range(request, total, resource);
  Response response;
  response.status = selection.status;
  if (!resource.etag.empty()) response.header("ETag", resource.etag);
  if (!resource.last_modified.empty()) response.header("Last-Modified", resource.last_modified);
  if (!resource.date.empty()) response.header("Date", resource.date);
  response.header("Accept-Ranges", "bytes");
  if (selection.status == 416) {
    response.header("Content-Range", "bytes */" + std::to_string(total));
    return response;
  }
  response.header("Content-Type", resource.content_type);
  if (selection.status == 206) {
    // Content-Range names the last byte inclusively, hence the - 1: offset 100 and length 900 of
    // 1000 give "bytes 100-999/1000".
    response.header("Content-Range", "bytes " + std::to_string(selection.offset) + "-" +
                                         std::to_string(selection.offset + selection.length - 1) + "/" +
                                         std::to_string(total));
  }
  response.file_offset = selection.offset;
  response.file_length = selection.length;
  return response;
}

// Runs a program without a shell and waits for it; true when it exits with 0.
bool run_quietly(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The child ends in exec or _exit and does not return into the caller's code. _exit also skips
  // the exit handlers and stream flushing inherited from the parent. When the program cannot be
  // run, status 127 makes the parent return false.
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, and giving up then would leave the child unreaped and its
  // status unknown.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }

Response& Response::header(std::string name, std::string value) {
  // Appends without looking for an existing name, so setting a header twice sends it twice, in the
  // order added.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The length of the body as scripted, before cut_after, which send_response applies itself. An
// explicit file_length is taken as it is, without looking at the file.
std::uint64_t Response::body_size() const {
  if (!body_file) return body.size();
  if (file_length) return *file_length;
  std::error_code error;
  const auto size = std::filesystem::file_size(*body_file, error);  // a missing file sends nothing
  return !error && size > file_offset ? size - file_offset : 0;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  // header() returns an lvalue reference, so without std::move the whole response, body included,
  // would be copied out.
  return std::move(response.header("Content-Type", std::move(content_type)));
}

Response Response::json(std::string body, int status) { return text(status, std::move(body), "application/json"); }

Response Response::redirect(int status, std::string location) {
  Response response;
  response.status = status;
  return std::move(response.header("Location", std::move(location)));
}

Response Response::not_modified(std::string etag) {
  Response response;
  response.status = 304;
  return std::move(response.header("ETag", std::move(etag)));
}

Response serve_bytes(const Request& request, std::string bytes, const Resource& resource) {
  auto response = ranged_response(request, bytes.size(), resource);
  // Cuts out the selected part here, so the sending code sees an ordinary in-memory body. The
  // offset and length are then cleared because they described the full resource.
  if (response.status != 416) response.body = bytes.substr(response.file_offset, *response.file_length);
  response.file_offset = 0;
  response.file_length.reset();
  return response;
}

Response serve_file(const Request& request, const std::filesystem::path& file, const Resource& resource) {
  // This overload of file_size throws when the file cannot be examined. Inside a handler that
  // exception becomes a 500 response.
  auto response = ranged_response(request, std::filesystem::file_size(file), resource);
  // Only the path is stored; offset and length stay in the response, and the file is opened when
  // the body is sent. It must therefore still exist and be unchanged at that point.
  if (response.status != 416) response.body_file = file;
  return response;
}

// Formats in UTC with fixed English names, so neither the time zone nor the locale affects the
// result. The epoch itself gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday], parts.tm_mday,
                months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Works in three steps that depend on each other: a self-signed CA, a server key with a signing
// request, and the server certificate signed by that CA. The CA key, the request and the extension
// file also stay in the directory.
TestCa make_test_ca(const std::filesystem::path& directory) {
  TestCa ca{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  const auto ca_key = (directory / "ca.key").string();
  const auto csr = (directory / "server.csr").string();
  // The names the certificate is valid for go in through this file, which has to be written and
  // closed before the signing step reads it.
  const auto extensions = directory / "server.ext";
  {
    std::FILE* file = std::fopen(extensions.c_str(), "w");
    if (file == nullptr) fail_system("cannot write " + extensions.string());
    std::fputs(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n",
        file);
    std::fclose(file);
  }
  // Shared by both key-making commands. -nodes leaves the private keys unencrypted, so openssl
  // does not stop to ask for a passphrase.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with_key = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), key.begin(), key.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The && chain stops at the first command that fails, so a later one does not run on files that
  // were not made.
  const bool made =
      run_quietly(with_key({"openssl", "req", "-x509"}, {"-keyout", ca_key, "-out", ca.ca_certificate.string(), "-days",
                                                         "2", "-subj", "/CN=Launcher Test CA"})) &&
      run_quietly(
          with_key({"openssl", "req"}, {"-keyout", ca.server_key.string(), "-out", csr, "-subj", "/CN=localhost"})) &&
      run_quietly({"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_certificate.string(), "-CAkey", ca_key,
                   "-CAcreateserial", "-out", ca.server_certificate.string(), "-days", "2", "-extfile",
                   extensions.string()});
  if (!made) throw std::runtime_error("openssl could not make the test certificate authority");
  return ca;
}

// The listener, wake descriptor, port and TLS context are set before the accept thread starts and
// not changed while it runs, so they are read without a lock. The fields below the mutex are
// shared between running threads and need it.
struct Server::State {
  int listener = -1;
  int wake = -1;  // an eventfd that ends the accept loop
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;

  mutable std::mutex mutex;
  // Signals three things: a new stall, a release and a stop. Waiters for different conditions
  // share it, so it is notified with notify_all and waited on with a predicate.
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<Request> requests;
  // Grows with each accepted connection; finished ones stay until the server is destroyed.
  std::vector<Connection> connections;
  std::size_t accepted = 0;
  std::size_t stalled = 0;
  std::uint64_t releases = 0;
  bool stopping = false;

  // Also cleans up when a Server constructor throws, because state_ is already built by then. The
  // -1 and null defaults mark what was not opened yet.
  ~State() {
    if (tls != nullptr) SSL_CTX_free(tls);
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  // Waits until released or stopping; false when the server is stopping.
  bool stall() {
    std::unique_lock lock(mutex);
    // Remembering the counter ties the wait to the next release. If releases is 3 here, the thread
    // goes on once it becomes 4, while a response that stalls afterwards records 4 and waits for
    // 5. A plain flag would need resetting and could let later stalls slip through.
    const auto generation = releases;
    ++stalled;
    // Wakes wait_for_stalled, which watches the count just raised.
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || releases != generation; });
    --stalled;
    return !stopping;
  }

  void accept_loop();
  void serve(int fd, std::size_t connection);
  std::optional<Request> read_request(Stream& stream, std::string& pending, std::size_t connection);
  Response answer(const Request& request);
  bool send_response(Stream& stream, const Response& response);
  bool send_body(Stream& stream, const Response& response, std::uint64_t from, std::uint64_t count);
};

// Runs on its own thread until the wake descriptor becomes readable or poll fails.
void Server::State::accept_loop() {
  while (true) {
    // Rebuilt on each pass so that revents starts at 0. After an interrupted poll both are
    // therefore still 0 and the loop simply waits again.
    pollfd waits[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the listener, so a stop wins over connections still waiting to be accepted.
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, so small writes, such as the bytes before a scripted stall, are
    // not held back waiting for an acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex);
    // The stop may have begun between poll and here; this connection then gets no thread and is
    // closed at once.
    if (stopping) {
      ::close(fd);
      return;
    }
    const auto number = accepted++;
    connections.push_back({std::thread([this, fd, number] { serve(fd, number); }), fd});
  }
}

// Body of a connection's thread. The TLS handshake happens here, so a slow client does not hold up
// accepting; when it fails, no request is read or recorded.
void Server::State::serve(int fd, std::size_t connection) {
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
  }
  Stream stream(fd, ssl);
  if (ssl == nullptr || SSL_accept(ssl) == 1) {
    // Carries bytes that arrived beyond the current request over to the next read_request call, so
    // pipelined requests are not lost.
    std::string pending;
    while (auto request = read_request(stream, pending, connection)) {
      const auto response = answer(*request);
      // The connection is reused only if the client can tell where this response ended. A false
      // Content-Length, such as 500 announced for 300 bytes, breaks that, so it closes. cut_after
      // and close_delimited are tested here too because send_response returns true early for a
      // status without a body.
      const bool keep_open = send_response(stream, response) && !response.cut_after && !response.close_delimited &&
                             (!response.content_length || *response.content_length == response.body_size()) &&
                             lower(request->header("connection").value_or("")) != "close";
      if (!keep_open) break;
    }
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  // The descriptor stays open until the server ends, so a stop can still shut it down safely.
  ::shutdown(fd, SHUT_RDWR);
}

// Returns nothing when the client closes, a limit is passed or the request is malformed; the
// caller then closes without answering. On success exactly one request has been removed from
// `pending`.
std::optional<Request> Server::State::read_request(Stream& stream, std::string& pending, std::size_t connection) {
  std::size_t head_end;
  char buffer[16 * 1024];
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > max_head_bytes) return std::nullopt;
    const auto got = stream.read_some(buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    pending.append(buffer, got);
  }
  Request request;
  request.connection = connection;
  // A view into `pending`, so everything needed from it is copied into `request` before the erase
  // below.
  const std::string_view head = std::string_view(pending).substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // When no first space was found, npos + 1 wraps to 0 and this search is still well defined; the
  // test below rejects the line.
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  // line_end stands on the line break before the next header. It is npos at once when the request
  // line is the whole head, and after the last header, since the head excludes the closing blank
  // line.
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  pending.erase(0, head_end + 4);
  // A missing Content-Length counts as 0, so no body is awaited, while one that is not a plain
  // number ends the connection.
  const auto length = parse_number(request.header("content-length").value_or("0"));
  if (!length || *length > max_body_bytes) return std::nullopt;
  while (pending.size() < *length) {
    const auto got = stream.read_some(buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    pending.append(buffer, got);
  }
  request.body = pending.substr(0, *length);
  pending.erase(0, *length);
  return request;
}

Response Server::State::answer(const Request& request) {
  // The handler is copied under the lock and called outside it. It can thus call back into the
  // server or block without stopping other connections, but several threads may run it at once, so
  // state it shares needs its own locking.
  Handler current;
  {
    std::lock_guard lock(mutex);
    // Recorded before the handler runs, so a test that has its response will find the request in
    // requests().
    requests.push_back(request);
    current = handler;
  }
  try {
    return current ? current(request) : Response::text(404, "no handler");
  } catch (const std::exception& error) {
    // An exception leaving the thread function would end the whole test process, so it becomes a
    // 500 with the message as body.
    return Response::text(500, error.what());
  }
}

// True means the response went out as scripted and the connection may be reused; false means it
// must end, through failure, a stop or a scripted cut.
bool Server::State::send_response(Stream& stream, const Response& response) {
  if (response.stall_before_head && !stall()) return false;
  const auto size = response.body_size();
  const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // The first matching framing wins: chunked, then close_delimited, then a length. A status
  // without a body gets Content-Length only when the script sets one.
  if (response.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (response.close_delimited) {
    head += "Connection: close\r\n";
  } else if (response.content_length || !bodiless) {
    head += "Content-Length: " + std::to_string(response.content_length.value_or(size)) + "\r\n";
  }
  if (!stream.write_all(head + "\r\n")) return false;
  if (bodiless) return true;

  // With a size of 1000, stall_after 100 and cut_after 300, count is 300: 100 bytes go out, the
  // thread stalls, 200 more follow and the connection closes. A stall point at or past count does
  // not stall.
  auto count = response.cut_after ? std::min(*response.cut_after, size) : size;
  std::uint64_t sent = 0;
  if (response.stall_after && *response.stall_after < count) {
    if (!send_body(stream, response, 0, *response.stall_after) || !stall()) return false;
    sent = *response.stall_after;
  }
  if (!send_body(stream, response, sent, count - sent)) return false;
  // Leaves before the final zero chunk, so a cut chunked body looks unfinished to the client. This
  // holds even if cut_after is no smaller than the body.
  if (response.cut_after) return false;
  return !response.chunked || stream.write_all("0\r\n\r\n");
}

// Sends `count` bytes starting at `from`, measured within the part being served; for a file,
// file_offset is added on top. The file is opened anew for each call, so the descriptor is not
// held during a stall.
bool Server::State::send_body(Stream& stream, const Response& response, std::uint64_t from, std::uint64_t count) {
  int file = -1;
  if (response.body_file) {
    file = ::open(response.body_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
  }
  std::string piece;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < count;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, count - done));
    if (file >= 0) {
      piece.resize(length);
      const auto got = ::pread(file, piece.data(), length, static_cast<off_t>(response.file_offset + from + done));
      if (got <= 0) break;
      piece.resize(static_cast<std::size_t>(got));
    } else {
      piece.assign(response.body, from + done, length);
    }
    if (response.chunked) {
      char size_line[32];
      // The chunk size is written in hexadecimal: a full piece of 262144 bytes gives "40000".
      // Pieces here are not empty, which matters because a chunk of size 0 would end the body
      // early.
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      ok = stream.write_all(size_line) && stream.write_all(piece) && stream.write_all("\r\n");
    } else {
      ok = stream.write_all(piece);
    }
    done += piece.size();
  }
  if (file >= 0) ::close(file);
  return ok;
}

// Once listening, the system queues clients, so none is refused between these two calls.
Server::Server(Handler handler) : state_(std::make_shared<State>()) {
  listen_on_loopback(std::move(handler));
  start();
}

Server::Server(Handler handler, const TestCa& ca, bool tls_1_1_only) : state_(std::make_shared<State>()) {
  listen_on_loopback(std::move(handler));
  // Throwing from here on is fine for cleanup: no thread has started, and State releases the
  // listener and context.
  state_->tls = SSL_CTX_new(TLS_server_method());
  if (state_->tls != nullptr && tls_1_1_only) {
    SSL_CTX_set_security_level(state_->tls, 0);  // the system's level refuses the old protocol outright
    SSL_CTX_set_min_proto_version(state_->tls, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(state_->tls, TLS1_1_VERSION);
  }
  if (state_->tls == nullptr || SSL_CTX_use_certificate_chain_file(state_->tls, ca.server_certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(state_->tls, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the test server cannot load its certificate");
  }
  start();
}

void Server::listen_on_loopback(Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test process
  state_->handler = std::move(handler);
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->listener < 0) fail_system("socket");
  // The port is left at 0, which makes bind pick a free one. getsockname then overwrites this
  // address with the real port, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), length) != 0) fail_system("bind");
  if (::listen(state_->listener, 64) != 0) fail_system("listen");
  if (::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail_system("getsockname");
  state_->port = ntohs(address.sin_port);
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) fail_system("eventfd");
}

// The accept loop starts last, so every connection sees the finished setup.
void Server::start() {
  // The raw pointer is enough because the destructor joins this thread while state_ still holds
  // the State.
  acceptor_ = std::thread([state = state_.get()] { state->accept_loop(); });
}

// Setting the flag under the lock keeps a stalling thread from missing the wake-up. The accept
// thread is joined first, so no connection can be added after the list is taken. A handler still
// running is waited for, so one that blocks forever hangs this destructor.
Server::~Server() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->wake, &one, sizeof one);
  acceptor_.join();
  std::vector<Connection> connections;
  {
    // The list is moved out so that the lock is free during the joins; connection threads may
    // still need it in answer() or stall() to finish.
    std::lock_guard lock(state_->mutex);
    connections.swap(state_->connections);
  }
  // All sockets are shut down before the first join, which makes blocked reads and writes return
  // in every connection thread.
  for (auto& connection : connections) ::shutdown(connection.fd, SHUT_RDWR);
  for (auto& connection : connections) {
    connection.thread.join();
    ::close(connection.fd);
  }
}

std::uint16_t Server::port() const { return state_->port; }

std::string Server::url(std::string_view path) const {
  return std::string(state_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port) +
         std::string(path);
}

void Server::set_handler(Handler handler) {
  // Requests whose handler was already copied by answer() finish with the old one.
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<Request> Server::requests() const {
  // Returns a copy, so the caller can inspect it while more requests arrive.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t Server::stalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->stalled;
}

bool Server::wait_for_stalled(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before waiting, so a count already reached returns at once, and more
  // stalls than asked for also satisfy it.
  return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->stalled >= count; });
}

// Frees only the responses stalled at this moment. The stalled count falls as their threads wake,
// so stalled() may still show the old number just after this returns.
void Server::release_stalls() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
  }
  state_->changed.notify_all();
}

}  // namespace test_server
