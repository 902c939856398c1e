#include "os/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

namespace launcher::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long receive_buffer_bytes = 256 * 1024;
// Curl may read many buffers in one go; holding the body back beyond this keeps chunks cache-sized.
constexpr std::size_t max_chunk_bytes = receive_buffer_bytes;
constexpr std::size_t max_head_bytes = 256 * 1024;
// Connections the shared cache keeps. Curl takes the limit from the multi handle, whose default
// (four per transfer) would close almost every connection of a client used by several threads.
constexpr long max_kept_connections = 32;
// Beyond what any caller's policy allows, so that a permissive policy cannot loop forever.
constexpr std::size_t max_redirect_chain = 50;
// The longest single sleep in the wait loop; curl shortens it for its own timers.
constexpr std::chrono::milliseconds max_poll_wait{1000};

std::unexpected<Failure> failure(FailureKind kind, std::string detail) {
  return std::unexpected(Failure{kind, std::move(detail)});
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

// Credentials meant for one origin never travel to another.
void drop_credentials(Headers& headers) {
  std::erase_if(headers, [](const auto& header) {
    return equals_ignoring_case(header.first, "authorization") || equals_ignoring_case(header.first, "cookie");
  });
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One request header as curl takes it. Values often carry text a server sent earlier (validators), so
// a line break in one must never start a header of its own.
Outcome<std::string> header_line(std::string_view name, std::string_view value) {
  const auto token = [](char c) { return is_token_char(static_cast<unsigned char>(c)); };
  if (name.empty() || !std::all_of(name.begin(), name.end(), token)) {
    return failure(FailureKind::request, "a request header has an invalid name");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return failure(FailureKind::request, "a request header value holds a line break");
  }
  // curl reads "Name:" as "drop this header" and sends an empty value only when written "Name;".
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Outcome<Slist> make_slist(const std::vector<std::string>& lines) {
  Slist list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return failure(FailureKind::request, "out of memory for a header list");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Every certificate of a PEM file; none when the file cannot be read, holds none or holds a damaged one.
std::optional<std::vector<Certificate>> read_certificates(const std::filesystem::path& file) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), &BIO_free);
  std::vector<Certificate> certificates;
  while (in != nullptr) {
    X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    certificates.emplace_back(certificate);
  }
  // The reader ends on "no start line" at the end of the file; any other reason is a damaged file.
  const bool whole = in != nullptr && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!whole || certificates.empty()) return std::nullopt;
  return certificates;
}

}  // namespace

namespace detail {

// What the requests of one client share: settings and curl's share handle (connection cache, TLS
// sessions, DNS), whose locks curl takes through the callbacks below.
struct ClientShared {
  ClientSettings settings;
  std::vector<Certificate> extra_certificates;  // read from `settings.extra_ca_file` once
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~ClientShared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClientShared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ClientShared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
  // Called for every new TLS context once curl has loaded its certificates into it: the extra ones
  // join them, so they are trusted besides, not instead.
  static CURLcode add_extra_certificates(CURL*, void* tls, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(tls));
    for (const Certificate& certificate : static_cast<const ClientShared*>(self)->extra_certificates) {
      if (X509_STORE_add_cert(store, certificate.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }
};

// One request in flight: its own multi handle, so a stop can wake exactly this wait.
struct Transfer {
  std::shared_ptr<const ClientShared> shared;
  runtime::StopSignal stop;
  url::Url url;
  std::optional<Clock::time_point> deadline;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slist header_list;
  Slist resolve_list;
  runtime::StopSubscription wake;  // dropped first, before the handles it nudges
  std::array<char, CURL_ERROR_SIZE> error_text{};

  int status = 0;
  Headers headers;
  std::size_t head_bytes = 0;
  bool head_done = false;
  bool head_too_large = false;
  std::string pending;  // body bytes received and not yet handed out
  std::string chunk;    // the bytes handed out last
  bool paused = false;  // curl holds body bytes back until `pending` has been handed out
  bool activity = false;
  bool finished = false;
  std::optional<Failure> failed;

  ~Transfer() {
    wake = {};
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->take_header_line(std::string_view(data, size * count));
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const auto length = size * count;
    if (!transfer.pending.empty() && transfer.pending.size() + length > max_chunk_bytes) {
      transfer.paused = true;  // curl keeps these bytes and hands them over again once resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.pending.append(data, length);
    transfer.activity = true;
    return length;
  }

  size_t take_header_line(std::string_view line) {
    activity = true;
    head_bytes += line.size();
    if (head_bytes > max_head_bytes) {
      head_too_large = true;
      return 0;  // curl ends the transfer with a write error
    }
    // A bare CR inside a line ends nothing: it is read as a space, as HTTP/1.1 asks of a recipient.
    std::string cleaned(trim(line));
    std::ranges::replace(cleaned, '\r', ' ');
    const auto text = trim(cleaned);
    if (line.starts_with("HTTP/")) {  // a new answer: an interim 1xx is replaced by the final one
      headers.clear();
      const auto space = text.find(' ');
      status = space == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(space + 1, 3)).c_str());
    } else if (text.empty()) {
      head_done = status >= 200;
    } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      auto& value = headers.back().second;  // an obsolete folded line continues the last value
      value += value.empty() ? std::string(text) : " " + std::string(text);
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1))));
    }
    return line.size();
  }

  Outcome<void> start(const Headers& request_headers) {
    const auto& settings = shared->settings;
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return failure(FailureKind::request, "curl could not start a request");

    std::vector<std::string> lines;
    for (const auto& [name, value] : request_headers) {
      auto line = header_line(name, value);
      if (!line) return std::unexpected(line.error());
      lines.push_back(std::move(*line));
    }
    auto built_headers = make_slist(lines);
    auto built_resolve = make_slist(settings.resolve);
    if (!built_headers) return std::unexpected(built_headers.error());
    if (!built_resolve) return std::unexpected(built_resolve.error());
    header_list = std::move(*built_headers);
    resolve_list = std::move(*built_resolve);

    auto target = url;
    target.fragment.reset();  // never sent
    const auto href = target.href();
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, href.c_str()) == CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // The floor is set here rather than left to the system's OpenSSL configuration, which may allow less.
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    set(CURLOPT_SHARE, shared->share);
    set(CURLOPT_HTTPHEADER, header_list.get());
    set(CURLOPT_RESOLVE, resolve_list.get());
    set(CURLOPT_ERRORBUFFER, error_text.data());
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return failure(FailureKind::timeout, "the total time-out passed before the request");
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.ca_file) {
      set(CURLOPT_CAINFO, settings.ca_file->c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!shared->extra_certificates.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &ClientShared::add_extra_certificates);
      set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(shared.get()));
    }
    ok = ok && curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_kept_connections) == CURLM_OK;
    if (!ok) return failure(FailureKind::request, "curl refused a request setting");
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return failure(FailureKind::request, "curl refused the request");
    wake = stop.on_stop([handle = multi] { curl_multi_wakeup(handle); });
    return {};
  }

  Failure classify(CURLcode code) const {
    std::string detail = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(code);
    long system_error = 0;  // the kernel giving up on a connection is a time-out as well
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &system_error);
    if (code == CURLE_OPERATION_TIMEDOUT || system_error == ETIMEDOUT) return {FailureKind::timeout, detail};
    if (code == CURLE_PEER_FAILED_VERIFICATION) return {FailureKind::certificate, detail};
    if (head_too_large) return {FailureKind::connect, "the answer's head is too large"};
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT) {
      return {FailureKind::request, detail};
    }
    return {head_done ? FailureKind::body : FailureKind::connect, detail};
  }

  // Drives the transfer until `ready` holds, the transfer ends, or a stop, time-out or failure comes.
  // The stop is looked at first, and bytes that arrived before a failure are handed out before it.
  template <class Ready>
  Outcome<void> pump(Ready ready) {
    const auto read_timeout = shared->settings.read_timeout;
    auto last_activity = Clock::now();
    while (true) {
      if (stop.stop_requested()) return give_up({FailureKind::cancelled, "the request was cancelled"});
      if (ready()) return {};
      if (failed) return std::unexpected(*failed);
      if (finished) {
        if (!head_done) return give_up({FailureKind::connect, "the connection ended without an answer"});
        return {};
      }
      if (!drive()) return give_up({FailureKind::connect, "curl could not drive the request"});
      const auto now = Clock::now();
      if (activity || finished) {
        last_activity = now;
        continue;
      }
      auto wait = max_poll_wait;
      if (read_timeout) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_activity + *read_timeout - now);
        if (left.count() <= 0) return give_up({FailureKind::timeout, "no data arrived within the read time-out"});
        wait = std::min(wait, left);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    }
  }

  // Lets curl do what it can without waiting; notes whether bytes arrived and whether the transfer ended.
  bool drive() {
    activity = false;
    if (paused) {
      paused = false;
      if (curl_easy_pause(easy, CURLPAUSE_CONT) != CURLE_OK) return false;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      finished = true;
      if (message->data.result != CURLE_OK) failed = classify(message->data.result);
    }
    return true;
  }

  std::unexpected<Failure> give_up(Failure reason) {
    failed = reason;
    return std::unexpected(std::move(reason));
  }
};

}  // namespace detail

using detail::Transfer;

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }
const url::Url& Response::url() const { return transfer_->url; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

Outcome<std::string_view> Response::next_chunk() {
  auto& transfer = *transfer_;
  transfer.chunk.clear();
  if (auto pumped = transfer.pump([&] { return !transfer.pending.empty(); }); !pumped) {
    return std::unexpected(pumped.error());
  }
  transfer.chunk.swap(transfer.pending);
  return std::string_view(transfer.chunk);
}

Outcome<void> Response::read(const std::function<bool(std::string_view)>& on_chunk) {
  while (true) {
    const auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
    if (!on_chunk(*chunk)) return failure(FailureKind::aborted, "the body was refused by its reader");
  }
}

Client::Client(std::shared_ptr<const detail::ClientShared> shared) : shared_(std::move(shared)) {}

Outcome<Client> Client::create(ClientSettings settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return failure(FailureKind::request, curl_easy_strerror(global));
  auto shared = std::make_shared<detail::ClientShared>();
  shared->settings = std::move(settings);
  if (const auto& file = shared->settings.extra_ca_file) {
    auto certificates = read_certificates(*file);
    if (!certificates) return failure(FailureKind::request, "no certificate can be read from " + file->string());
    shared->extra_certificates = std::move(*certificates);
  }
  shared->share = curl_share_init();
  if (shared->share == nullptr) return failure(FailureKind::request, "curl could not share connections");
  bool ok = true;
  const auto set = [&](CURLSHoption option, auto value) {
    ok = ok && curl_share_setopt(shared->share, option, value) == CURLSHE_OK;
  };
  set(CURLSHOPT_LOCKFUNC, &detail::ClientShared::lock);
  set(CURLSHOPT_UNLOCKFUNC, &detail::ClientShared::unlock);
  set(CURLSHOPT_USERDATA, shared.get());
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (!ok) return failure(FailureKind::request, "curl could not share connections");
  return Client(std::move(shared));
}

Outcome<Response> Client::send(const Request& request, runtime::StopSignal stop) const {
  const auto& settings = shared_->settings;
  std::optional<Clock::time_point> deadline;
  if (settings.total_timeout) deadline = Clock::now() + *settings.total_timeout;
  std::vector<url::Url> visited{request.url};
  Headers headers = request.headers;
  while (true) {
    auto transfer = std::make_unique<Transfer>();
    transfer->shared = shared_;
    transfer->stop = stop;
    transfer->url = visited.back();
    transfer->deadline = deadline;
    if (auto started = transfer->start(headers); !started) return std::unexpected(started.error());
    auto& head = *transfer;
    if (auto pumped = head.pump([&] { return head.head_done; }); !pumped) return std::unexpected(pumped.error());

    Response response(std::move(transfer));
    const auto target = response.header("location");
    if (!settings.redirect_policy || !is_redirect(response.status()) || !target) return response;
    auto next = url::parse(*target, &visited.back());
    if (!next) return failure(FailureKind::redirect, "the redirect target is not a URL: " + next.error().reason);
    if (visited.size() >= max_redirect_chain || !settings.redirect_policy(*next, visited)) {
      return failure(FailureKind::redirect, "the redirect to " + next->href() + " was refused");
    }
    if (!same_origin(*next, visited.back())) drop_credentials(headers);
    visited.push_back(std::move(*next));
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view header) {
  constexpr std::string_view unit = "bytes ";
  if (!header.starts_with(unit)) return std::nullopt;
  const auto rest = header.substr(unit.size());
  const auto slash = rest.find('/');
  const auto range = rest.substr(0, slash);
  const auto dash = range.find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_decimal(range.substr(0, dash));
  const auto last = parse_decimal(range.substr(dash + 1));
  const auto total = parse_decimal(rest.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace launcher::http
