/*
 * Makes one attempt at bringing one artifact into its ".part" file, continuing from the bytes an
 * earlier attempt left there when they can be proven. An attempt prepares the file and its row,
 * settles the resume point, sends the request, and then streams the body, completes from a 416 or
 * reports an HTTP error; a row that already holds a digest is only verified again, without a
 * request. The stages share the progress row and the file offset, so each relies on the ones
 * before it. While a body streams, chunks are written and hashed in the calling thread, and
 * progress reports sync the file and record a copy of the row beside it. Failures come back marked
 * fatal or retryable, and no request is repeated here.
 */
#include "downloads/download_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/time.hpp"
#include "downloads/download_digest.hpp"
#include "downloads/download_transfer_internal.hpp"
#include "downloads/download_verify.hpp"
#include "downloads/download_verify_internal.hpp"
#include "os/http_client.hpp"
#include "os/managed_path.hpp"
#include "queue/download_http.hpp"
#include "queue/download_store.hpp"
#include "runtime/joined_thread.hpp"

namespace launcher::download_http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<VerifiedArtifact, TransferFailure>;
using Step = std::expected<void, TransferFailure>;

// The largest size accepted, 9007199254740991, up to which a double holds every integer exactly.
// Counts kept below it also leave room to add a chunk's size in 64 bits without wrapping.
constexpr std::uint64_t max_bytes = (std::uint64_t{1} << 53) - 1;
// A report is due at whichever comes first, 256 KiB or 250 ms. At 10 MB/s the byte count is
// reached after about 26 ms; on a slow line the interval decides, and it is only looked at when a
// chunk arrives.
constexpr std::uint64_t report_bytes = 256 * 1024;
constexpr auto report_interval = std::chrono::milliseconds(250);
constexpr std::size_t max_redirect_chain = 10;

constexpr char weak_validator_reason[] =
    "A origem não forneceu uma identificação forte do arquivo. A transferência será reiniciada.";
constexpr char whole_file_reason[] =
    "A origem enviou o arquivo completo. A transferência foi reiniciada para evitar misturar versões.";
constexpr char oversized_partial_reason[] =
    "O arquivo parcial é maior que o arquivo esperado. A transferência será reiniciada.";

// Returning std::unexpected rather than a full result lets the same helper serve functions with
// different value types, such as Outcome and Step.
std::unexpected<TransferFailure> fatal(LauncherError error) {
  return std::unexpected(TransferFailure::fatal(std::move(error)));
}
std::unexpected<TransferFailure> invalid() { return fatal(invalid_response_error()); }
std::unexpected<TransferFailure> filesystem_failure() { return fatal(LauncherError::from_io_error()); }

LauncherError not_regular_error() {
  return {codes::UNSAFE_MANAGED_PATH, "O arquivo parcial não é um arquivo regular."};
}
LauncherError external_references_error() {
  return {codes::UNSAFE_MANAGED_PATH, "O arquivo parcial possui referências externas."};
}

// Folds only A to Z, so the result does not depend on the process locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Parameters and surrounding blanks are dropped before the comparison: "Text/HTML ; charset=utf-8"
// becomes "Text/HTML" and matches. A value with nothing before the semicolon is not HTML.
bool is_html_media_type(std::string_view content_type) {
  auto media = content_type.substr(0, content_type.find(';'));
  const auto first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  return equals_ignoring_ascii_case(media, "text/html");
}

// A Last-Modified proves the file only when the server's clock shows it at least a minute old: a file
// changed within the same second could otherwise carry the same date.
bool is_strong_last_modified(const std::optional<std::string>& last_modified, const std::optional<std::string>& date) {
  if (!last_modified || !date) return false;
  const auto modified = os::parse_http_date(*last_modified);
  const auto now = os::parse_http_date(*date);
  // With a file modified at 12:00:00, a Date of 12:00:59 is still too close and 12:01:00 is
  // enough. A date that does not parse makes the validator weak instead of failing the response.
  return modified && now && *now >= *modified + std::chrono::seconds(60);
}

// The bytes written per second since the body began: a fraction of a millisecond counts as one, and a
// rate too large for 64 bits is the largest one.
std::uint64_t transfer_rate(std::uint64_t bytes, Clock::duration elapsed) {
  // The floor also avoids a division by zero: 4096 bytes in 0.2 ms are counted over 1 ms and give
  // 4096000 bytes per second.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const double rate = static_cast<double>(bytes) / seconds;
  // Converting a double outside the integer's range is undefined, so the bound is tested first.
  // The largest 64-bit value rounds up to 2^64 as a double, which is why equality must be caught
  // too.
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

// Looks at the path without following a link, then opens it (created when missing, never truncated)
// and checks what was opened, so a link or special file swapped in between is still refused.
Result<managed_path::OpenFile> open_partial(const fs::path& path) {
  struct stat probe {};
  // A failing lstat is not an error here: a missing file is created by the open below, and any
  // other problem shows up there again.
  if (::lstat(path.c_str(), &probe) == 0 && !S_ISREG(probe.st_mode)) return std::unexpected(not_regular_error());
  // O_NOFOLLOW turns a link as the last path component into ELOOP, and O_NONBLOCK keeps the open
  // from hanging on a special file such as a FIFO before fstat can refuse it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(external_references_error());
    return std::unexpected(LauncherError::from_io_error(errno));
  }
  managed_path::OpenFile file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(LauncherError::from_io_error(errno));
  // A second hard link would let the writes change a file known under another name. A count of 0
  // means the file was unlinked after it was opened.
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return std::unexpected(external_references_error());
  return file;
}

// What an accepted 200 or 206 tells about the file it carries.
struct ResponseHead {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // Worked out only when the response has no ETag; otherwise it stays false.
  bool last_modified_is_strong = false;
  std::optional<std::uint64_t> content_length;
};

// Each header lookup has two levels: a failed lookup refuses the response, while an empty value
// means the header is absent, which is allowed. Nothing on disk or in the row has changed yet when
// a response is refused here.
std::expected<ResponseHead, TransferFailure> read_head(const http::Response& response) {
  const auto text = [&](std::string_view name) { return header_text(response, name); };
  const auto content_type = text("content-type");
  if (!content_type) return invalid();
  if (*content_type && is_html_media_type(**content_type)) return fatal(html_instead_of_artifact_error());
  const auto encoding = text("content-encoding");
  if (!encoding) return invalid();
  // Offsets, sizes and the digest all count the file's own bytes, so a body in any other encoding
  // cannot be used.
  if (*encoding && !equals_ignoring_ascii_case(**encoding, "identity")) return invalid();
  auto etag = text("etag");
  auto last_modified = text("last-modified");
  if (!etag || !last_modified) return invalid();
  ResponseHead head{std::move(*etag), std::move(*last_modified), false, std::nullopt};
  // An ETag takes precedence even when it is weak: the dates are then not compared, and begin will
  // not fall back to Last-Modified for such a row.
  if (!head.etag) {
    const auto date = text("date");
    if (!date) return invalid();
    head.last_modified_is_strong = is_strong_last_modified(head.last_modified, *date);
  }
  const auto length = text("content-length");
  if (!length) return invalid();
  if (*length) {
    head.content_length = http::parse_decimal(**length);
    if (!head.content_length) return invalid();
  }
  return head;
}

// Serves a single run. It keeps references and views to the constructor's arguments, so those must
// outlive it, and its report thread uses the object itself, so it must stay in place while a
// report is pending.
class Attempt {
 public:
  Attempt(const LibraryStore& store, const fs::path& data_dir, std::string_view job_id, std::string_view artifact_id,
          const std::optional<std::string>& source_override, const SpaceProbe& space_probe,
          const download::JobControl& control, const download::EventSender& events,
          const TestClientSettings& test_client)
      : store_(store),
        data_dir_(data_dir),
        job_id_(job_id),
        artifact_id_(artifact_id),
        source_override_(source_override),
        space_probe_(space_probe),
        control_(control),
        events_(events),
        test_client_(test_client) {}

  Outcome run() {
    if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
    // A recorded digest means the file was complete and checked once, so the network is skipped
    // and the file only compared with its row.
    if (row_.sha256) return confirm_verified();
    if (auto begun = begin(); !begun) return std::unexpected(begun.error());
    auto response = send();
    if (!response) return std::unexpected(response.error());
    switch (const int status = response->status()) {
      case 200:
      case 206:
        if (auto accepted = accept(*response, status); !accepted) return std::unexpected(accepted.error());
        return stream_body(*response);
      case 416:
        return complete_from_range_error(*response);
      default:
        return http_error(*response, status);
    }
  }

 private:
  // The artifact, its row, and the partial file opened and measured.
  Step prepare() {
    auto manifest = download_store::load_job_manifest(store_, job_id_);
    if (!manifest) return fatal(manifest.error());
    const auto artifact = std::ranges::find(manifest->artifacts, artifact_id_, &InstallArtifact::id);
    if (artifact == manifest->artifacts.end()) return invalid();
    artifact_ = *artifact;
    auto folder = download::job_download_dir(data_dir_, job_id_);
    if (!folder) return fatal(folder.error());
    path_ = *folder / (artifact_->id + ".part");
    auto file = open_partial(path_);
    if (!file) return fatal(file.error());
    file_ = std::move(*file);
    auto rows = download_store::load_artifacts(store_, job_id_);
    if (!rows) return fatal(rows.error());
    const auto row = std::ranges::find(*rows, artifact_id_, &ArtifactProgress::id);
    if (row == rows->end()) return invalid();
    row_ = *row;
    struct stat opened {};
    if (::fstat(file_.fd(), &opened) != 0) return filesystem_failure();
    // The resume point is the file's real length, not the count in the row: bytes may have been
    // written after the last record, and begin brings the row back in line.
    offset_ = static_cast<std::uint64_t>(opened.st_size);
    if (offset_ > max_bytes) return invalid();
    return {};
  }

  // An earlier attempt verified the file: it only has to be unchanged since.
  Outcome confirm_verified() {
    auto digest = verify_artifact(file_, *artifact_, control_);
    if (!digest) return fatal(digest.error());
    // The whole file is hashed again, and both digest and size must equal the recorded ones. A
    // difference is fatal, and the file is left as it is.
    if (digest->sha256 != *row_.sha256 || row_.total_bytes != digest->size) return fatal(local_file_changed_error());
    return verified(*digest);
  }

  // Keeps the partial bytes only when a strong validator can prove them on resume.
  Step begin() {
    strong_etag_ = row_.etag && is_strong_etag(*row_.etag);
    // A validator is used only with the address it was recorded for. A strong ETag comes first;
    // Last-Modified counts only when the row has no ETag at all, so a row with a weak one gets no
    // validator and its bytes are dropped.
    if (row_.resolved_url && strong_etag_) {
      validator_ = row_.etag;
    } else if (row_.resolved_url && !row_.etag && row_.last_modified_is_strong) {
      validator_ = row_.last_modified;
    }
    if (offset_ > 0 && !validator_) {
      if (auto restarted = restart(weak_validator_reason); !restarted) return restarted;
    }
    // Bytes beyond the recorded size cannot be a prefix of the file: resuming would only fail again.
    if (row_.total_bytes && *row_.total_bytes < offset_) {
      if (auto restarted = restart(oversized_partial_reason); !restarted) return restarted;
    }
    // The row is recorded before the request, so the stored count matches the file even when the
    // request fails.
    row_.downloaded_bytes = offset_;
    row_.sha256.reset();
    return record();
  }

  std::expected<http::Response, TransferFailure> send() {
    http::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.read_timeout = std::chrono::seconds(30);
    settings.redirect_policy = artifact_redirect_policy;
    apply_test_client(test_client_, settings);
    auto client = http::Client::create(std::move(settings));
    if (!client) return fatal(transport_error(client.error()));
    // A mirror address passes the same check as the manifest's own address before anything is
    // sent.
    auto address = validate_artifact_url(source_override_ ? *source_override_ : artifact_->url);
    if (!address) return fatal(address.error());
    http::Request request{std::move(*address), {{"accept-encoding", "identity"}}};
    // For 1000 kept bytes this asks for "bytes=1000-" on condition that the validator still
    // matches. A server whose file has changed then answers 200 with the whole file instead of a
    // part that would not fit.
    if (offset_ > 0) {
      if (!validator_) return invalid();
      request.headers.emplace_back("range", "bytes=" + std::to_string(offset_) + "-");
      request.headers.emplace_back("if-range", *validator_);
    }
    if (stopped()) return fatal(interrupted_error(control_.value()));
    auto response = client->send(request, control_.stop_signal());
    // Checked before the response's own error: a stop can make the send fail, and it must end the
    // attempt as interrupted rather than be classified as a transport failure.
    if (stopped()) return fatal(interrupted_error(control_.value()));
    if (!response) return std::unexpected(classify_transport_error(std::move(response.error()), offset_));
    return std::move(*response);
  }

  // Checks a 200 or 206 and records its validators before any byte of it is written.
  Step accept(const http::Response& response, int status) {
    auto head = read_head(response);
    if (!head) return std::unexpected(head.error());
    const std::string final_url = response.url().href();
    if (status == 206) {
      auto total = check_partial(response, *head, final_url);
      if (!total) return std::unexpected(total.error());
      expected_total_ = *total;
    } else {
      const auto length = head->content_length;
      // An empty file, one beyond the size limit or one that differs from the manifest's size is
      // refused. This comes before the restart below, so a bad reply does not cost the kept bytes.
      if (length &&
          (*length == 0 || *length > max_bytes || (artifact_->size_bytes && *length != *artifact_->size_bytes))) {
        return invalid();
      }
      if (offset_ > 0) {
        if (auto restarted = restart(whole_file_reason); !restarted) return restarted;
      }
      // When neither the server nor the manifest gives a size this stays empty, and the end of the
      // body is taken as the end of the file.
      expected_total_ = length ? length : artifact_->size_bytes;
    }
    // The row is replaced as a whole, so its address and validators describe this response and not
    // a mix with an earlier one. The digest is left empty until the finished file has been
    // checked. The initializer is positional and must follow the order of the fields.
    row_ = ArtifactProgress{artifact_->id,
                            offset_,
                            expected_total_,
                            std::move(head->etag),
                            std::move(head->last_modified),
                            std::nullopt,
                            final_url,
                            head->last_modified_is_strong};
    return record();
  }

  // A part is accepted only from the same source, for the same validator, running to the end of the file.
  std::expected<std::uint64_t, TransferFailure> check_partial(const http::Response& response, const ResponseHead& head,
                                                              const std::string& final_url) const {
    const auto known_size = artifact_->size_bytes ? artifact_->size_bytes : row_.total_bytes;
    // The address may differ from the recorded one, as it does with a mirror, only when the size
    // is known and a strong ETag ties both to the same file.
    const bool same_source = (row_.resolved_url && *row_.resolved_url == final_url) ||
                             (known_size && strong_etag_ && validate_artifact_url(final_url));
    const auto& answered = strong_etag_ ? head.etag : head.last_modified;
    if (!same_source || offset_ == 0 || !answered || answered != validator_) return invalid();
    const auto range = header_text(response, "content-range");
    if (!range || !*range) return invalid();
    // With 1000 bytes kept, "bytes 1000-4999/5000" gives a total of 5000, and a Content-Length, if
    // sent, must then be 4000.
    const auto total = check_content_range(**range, offset_, known_size);
    if (!total) return invalid();
    if (head.content_length && *head.content_length != *total - offset_) return invalid();
    return *total;
  }

  // The bytes kept from earlier attempts go into the digest before the body's bytes follow them.
  Step hash_kept_prefix() {
    digest_.emplace();
    const auto fed = digest_->update_from_file(file_.fd(), offset_, [this]() -> Result<void> {
      if (stopped()) return std::unexpected(interrupted_error(control_.value()));
      return {};
    });
    if (!fed) return fatal(fed.error());
    // Fewer bytes than the measured length means the file shrank since it was opened, so its
    // digest would not match what the resumed body expects.
    if (*fed != offset_) return fatal(local_file_changed_error());
    return {};
  }

  Outcome stream_body(http::Response& response) {
    if (auto hashed = hash_kept_prefix(); !hashed) return std::unexpected(hashed.error());
    const auto body_start = Clock::now();
    // Kept bytes are subtracted from the rate, so a resumed download does not appear faster than
    // it is.
    const std::uint64_t first_byte = offset_;
    auto last_report = body_start;
    std::uint64_t unreported = 0;
    // Without a known total the general size limit still bounds what the body may write.
    const std::uint64_t limit = expected_total_.value_or(max_bytes);
    while (true) {
      // The stop is checked on both sides of the wait for data. A chunk that arrives together with
      // a stop is dropped, and the bytes already written are saved for a later resume.
      if (stopped()) return save_then(TransferFailure::fatal(interrupted_error(control_.value())));
      auto chunk = response.next_chunk();
      if (stopped()) return save_then(TransferFailure::fatal(interrupted_error(control_.value())));
      if (!chunk) return save_then(classify_transport_error(std::move(chunk.error()), row_.downloaded_bytes));
      if (chunk->empty()) return finish();
      if (auto written = write_chunk(*chunk, limit); !written) return std::unexpected(written.error());
      unreported += chunk->size();
      const auto now = Clock::now();
      // A report still forcing its bytes to disk postpones the next one; the body keeps streaming.
      if ((unreported >= report_bytes || now - last_report >= report_interval) && !report_in_flight()) {
        const auto rate = transfer_rate(row_.downloaded_bytes - first_byte, now - body_start);
        if (auto started = start_report(rate); !started) return std::unexpected(started.error());
        unreported = 0;
        last_report = now;
      }
    }
  }

  // The size limit and the free space are checked before any byte of the chunk is written, so a
  // body that runs too long never pushes the file past the limit.
  Step write_chunk(std::string_view chunk, std::uint64_t limit) {
    if (row_.downloaded_bytes + chunk.size() > limit) return invalid();
    const auto available = space_probe_.available_bytes(path_);
    if (!available) return filesystem_failure();
    if (*available < chunk.size()) {
      return fatal({codes::INSUFFICIENT_DISK_SPACE,
                    "Não há espaço suficiente para continuar o download. Libere espaço e tente novamente."});
    }
    // Catches an error page served as the artifact before it reaches the disk. finish looks at the
    // opening bytes once more, which also covers a resumed file, whose first chunk is not tested
    // here.
    if (row_.downloaded_bytes == 0 && looks_like_html(chunk)) return fatal(html_instead_of_artifact_error());
    auto position = row_.downloaded_bytes;
    while (!chunk.empty()) {
      // A short write continues where it stopped: if 10000 of 16384 bytes are written, the next
      // call writes 6384 at a position 10000 further on. The digest takes only the bytes actually
      // written, so it keeps step with the file.
      const ssize_t written = ::pwrite(file_.fd(), chunk.data(), chunk.size(), static_cast<off_t>(position));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return filesystem_failure();
      digest_->update(
          std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), static_cast<std::size_t>(written)));
      chunk.remove_prefix(static_cast<std::size_t>(written));
      position += static_cast<std::uint64_t>(written);
    }
    // The count moves only once the whole chunk is on file. A failure halfway leaves extra bytes
    // after the count, and the next attempt measures the file anew.
    row_.downloaded_bytes = position;
    return {};
  }

  // The row never claims bytes that are not on stable storage. Every byte it counts was written before
  // the file is forced to disk, so the next chunks may be written meanwhile.
  Step save_row(const ArtifactProgress& row) const {
    if (::fdatasync(file_.fd()) != 0) return filesystem_failure();
    return record(row);
  }

  // Works on the row it is given and not on row_, because it may run beside the loop that keeps
  // changing row_.
  Step report(const ArtifactProgress& row, std::uint64_t rate) const {
    if (auto saved = save_row(row); !saved) return saved;
    return publish(rate);
  }

  bool report_in_flight() const { return pending_report_.valid() && !pending_report_.ready(); }

  // The outcome of the report in flight, once it has ended; a failed report fails the attempt.
  Step finish_report() {
    if (!pending_report_.valid()) return {};
    return pending_report_.get();
  }

  // Forcing the file to disk takes milliseconds on real storage; it runs beside the body instead of
  // holding it up.
  Step start_report(std::uint64_t rate) {
    // Collecting the previous outcome first keeps reports in order and lets a failed one stop the
    // transfer. stream_body calls this only when none is in flight, so there is no wait.
    if (auto previous = finish_report(); !previous) return previous;
    auto started = runtime::start_async([this, row = row_, rate] { return report(row, rate); });
    if (!started) return report(row_, rate);  // no thread to spare: report in line
    pending_report_ = std::move(*started);
    return {};
  }

  Step save() {
    // Waiting first keeps an older copy of the row from being recorded after the newer one below.
    if (auto reported = finish_report(); !reported) return reported;
    return save_row(row_);
  }

  Outcome save_then(TransferFailure failure) {
    // A failed save takes the place of the original failure, since the bytes that failure reports
    // as kept may then not be recorded.
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    return std::unexpected(std::move(failure));
  }

  Outcome finish() {
    // Saving comes before the length check so that a body cut short can be resumed: with 3000 of
    // 5000 bytes received, the attempt ends as retryable at offset 3000.
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    if (expected_total_ && row_.downloaded_bytes < *expected_total_) {
      return std::unexpected(TransferFailure::retryable(connection_error(), row_.downloaded_bytes));
    }
    if (expected_total_ && row_.downloaded_bytes > *expected_total_) return invalid();
    // The file on disk is what was fed to the digest: every written byte, in order, after the kept ones.
    if (looks_like_html(digest_->opening())) return fatal(html_instead_of_artifact_error());
    auto digest = digest_->finish();
    // The digest is compared with the manifest's data before it is recorded. A mismatch leaves the
    // row without one, so a later attempt does not take the file as verified.
    if (auto checked = check_artifact_digest(digest, *artifact_); !checked) return fatal(checked.error());
    if (auto recorded = record_digest(digest); !recorded) return std::unexpected(recorded.error());
    if (auto published = publish(0); !published) return std::unexpected(published.error());
    return verified(std::move(digest));
  }

  // A 416 that names exactly the partial length completes a file the manifest can check.
  Outcome complete_from_range_error(const http::Response& response) {
    constexpr std::string_view prefix = "bytes */";
    const auto range = header_text(response, "content-range");
    if (!range || !*range || !(*range)->starts_with(prefix)) return invalid();
    const auto length = http::parse_decimal(std::string_view(**range).substr(prefix.size()));
    if (!length || offset_ == 0 || *length != offset_ || !artifact_->sha256) return invalid();
    auto digest = record_verified();
    if (!digest) return std::unexpected(digest.error());
    return verified(*digest);
  }

  Outcome http_error(const http::Response& response, int status) const {
    LauncherError error{codes::DOWNLOAD_HTTP_ERROR, "A origem respondeu com HTTP " + std::to_string(status) +
                                                        ". Tente novamente ou atualize a origem do download."};
    if (!is_retryable_status(static_cast<std::uint16_t>(status))) return fatal(std::move(error));
    // The offset tells the retry loop how far the download had come, and the server's Retry-After
    // is passed on with it.
    return std::unexpected(
        TransferFailure::retryable(std::move(error), offset_, retry_after(response.header("retry-after"))));
  }

  std::expected<FileDigest, TransferFailure> record_verified() {
    // No body was streamed on this path, so the digest is taken by reading the file from disk.
    auto digest = verify_artifact(file_, *artifact_, control_);
    if (!digest) return fatal(digest.error());
    if (auto recorded = record_digest(*digest); !recorded) return std::unexpected(recorded.error());
    return std::move(*digest);
  }

  // Only a checked file's digest is ever recorded: never one of bytes still arriving.
  Step record_digest(const FileDigest& digest) {
    row_.total_bytes = digest.size;
    row_.sha256 = digest.sha256;
    return record();
  }

  // Empties the file but leaves row_ alone, so the caller must bring the row in line and record
  // it, as begin and accept both do.
  Step restart(std::string_view reason) {
    download::report_restart(events_, job_id_, artifact_id_, reason);
    if (::ftruncate(file_.fd(), 0) != 0 || ::fdatasync(file_.fd()) != 0) return filesystem_failure();
    offset_ = 0;
    return {};
  }

  Step record() const { return record(row_); }

  Step record(const ArtifactProgress& row) const {
    if (auto recorded = download_store::record_artifact_progress(store_, job_id_, row); !recorded) {
      return fatal(recorded.error());
    }
    return {};
  }

  Step publish(std::uint64_t rate) const {
    if (auto published = download::publish_job_progress(store_, job_id_, events_, rate); !published) {
      return fatal(published.error());
    }
    return {};
  }

  // A stop request, or the sending side gone: either ends every wait of the attempt.
  bool stopped() const { return control_.value() != 0 || control_.stop_signal().stop_requested(); }

  VerifiedArtifact verified(FileDigest digest) const {
    return {artifact_->id, path_, std::move(digest.sha256), digest.size};
  }

  const LibraryStore& store_;
  const fs::path& data_dir_;
  std::string_view job_id_;
  std::string_view artifact_id_;
  const std::optional<std::string>& source_override_;
  const SpaceProbe& space_probe_;
  const download::JobControl& control_;
  const download::EventSender& events_;
  const TestClientSettings& test_client_;

  std::optional<InstallArtifact> artifact_;
  ArtifactProgress row_;
  fs::path path_;
  managed_path::OpenFile file_;
  std::uint64_t offset_ = 0;              // the file's length when the request is made
  std::optional<std::string> validator_;  // sent in If-Range
  bool strong_etag_ = false;              // the row's ETag may prove the partial bytes
  // Empty while the size is unknown.
  std::optional<std::uint64_t> expected_total_;
  std::optional<StreamDigest> digest_;         // of the file's bytes from the first, while a body streams
  runtime::AsyncResult<Step> pending_report_;  // last: an attempt that ends waits for its report to finish
};

}  // namespace

std::expected<VerifiedArtifact, TransferFailure> transfer_artifact(
    const LibraryStore& store, const fs::path& data_dir, std::string_view job_id, std::string_view artifact_id,
    const std::optional<std::string>& source_override, const SpaceProbe& space_probe,
    const download::JobControl& control, const download::EventSender& events, const TestClientSettings& test_client) {
  return Attempt(store, data_dir, job_id, artifact_id, source_override, space_probe, control, events, test_client)
      .run();
}

// Overwrites both fields, so it has to run before the settings are moved into a client.
void apply_test_client(const TestClientSettings& test_client, http::ClientSettings& settings) {
  settings.ca_file = test_client.ca_file;
  settings.resolve = test_client.resolve;
}

// Accepts a quoted value without blanks, control bytes or inner quotes: "abc" in its quotes is
// strong, W/"abc" is not because it starts with W. The length test refuses a lone quote, which
// would otherwise be both first and last.
bool is_strong_etag(std::string_view etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  return std::ranges::none_of(etag.substr(1, etag.size() - 2), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == '"' || byte == 0x7F;
  });
}

Result<std::uint64_t> check_content_range(std::string_view header, std::uint64_t offset,
                                          std::optional<std::uint64_t> known_size) {
  const auto refused = [] { return std::unexpected(invalid_response_error()); };
  const auto parsed = http::parse_content_range(header);
  if (!parsed) return refused();
  const auto [first, last, total] = *parsed;
  // `last` < 2^53 - 1 keeps last + 1 from wrapping and the total within the exact range.
  if (last >= max_bytes || total != last + 1 || last < first || first != offset) return refused();
  if (known_size && total != *known_size) return refused();
  return total;
}

// Every hop is held to the same address rules as the first request, so a redirect cannot lead to
// an address that would be refused directly.
bool artifact_redirect_policy(const url::Url& next, const std::vector<url::Url>& visited) {
  return visited.size() < max_redirect_chain && validate_artifact_url(next.href()).has_value();
}

}  // namespace launcher::download_http
