/*
 * Fetches one archive over HTTPS into a newly created file, picks up again after a broken attempt
 * where it can, and deletes the file when the transfer fails. The reviewed and the unreviewed
 * download differ only in the Expectation they hand to run_transfer, which creates the file and
 * lets a Transfer run attempts on it. An attempt sends a request, judges the status and headers,
 * then appends the body chunk by chunk. The descriptor's position, the offset and the running
 * digest have to move together, because a resumed attempt builds on all three. Failures travel as
 * retryable or fatal, and the retry state turns them into a wait or the final error.
 */
#include "emulators/packages/package_transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>

#include "base/time.hpp"
#include "base/url.hpp"
#include "downloads/download_transfer.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "install/archive/archive.hpp"
#include "os/file_io.hpp"

namespace launcher::emulator_install {
namespace {

namespace fs = std::filesystem;
using download_http::TransferFailure;
using Step = std::expected<void, TransferFailure>;

constexpr std::size_t max_redirects = 5;

// Ends the retry loop with this error. No cause is recorded here, so the error's code has to
// explain itself.
std::unexpected<TransferFailure> final_failure(LauncherError error) {
  return std::unexpected(TransferFailure::fatal(std::move(error)));
}

// Admits tab and printable ASCII. Bytes above 0x7e fail whether char is signed or not, and so do
// CR and LF, which must not reach a request header. Empty text passes.
bool is_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The length the answer declares, none when it declares none; an unreadable one is inconsistent.
Result<std::optional<std::uint64_t>> declared_length(const http::Response& response) {
  const auto header = response.header("content-length");
  if (!header) return std::nullopt;
  const auto length = http::parse_decimal(*header);
  if (!length) return std::unexpected(package_response_error());
  return length;
}

// A SHA-256 is 32 bytes, hence 64 hex digits. Upper-case digits are refused, and with no slash or
// dot possible the text can serve as a file name.
bool is_digest_text(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stop signal is the one client.send also receives, so a send it cuts short is recognised as
// an interruption instead of a client failure.
bool changed(const download::JobControl& control) {
  return control.value() != 0 || control.stop_signal().stop_requested();
}

// The count is taken before the next hop: with five addresses in `visited` it may still go on,
// with six it is refused.
bool https_redirect(const url::Url& next, const std::vector<url::Url>& visited) {
  return next.scheme == "https" && visited.size() <= max_redirects;
}

// A client failure in a maintainer's words, with the client's own detail.
std::string client_failure_cause(const http::Failure& failure) {
  const auto because = [&](std::string_view what) { return std::string(what) + " (" + failure.detail + ")"; };
  switch (failure.kind) {
    case http::FailureKind::certificate:
      return because("the certificate was not trusted");
    case http::FailureKind::timeout:
      return because("timed out");
    case http::FailureKind::connect:
      return because("no connection");
    case http::FailureKind::body:
      return because("the connection broke during the body");
    case http::FailureKind::redirect:
      return because("redirect refused");
    // These kinds have no wording of their own and share the general text below. Without a default
    // label, a compiler can warn when a new kind is not handled.
    case http::FailureKind::request:
    case http::FailureKind::cancelled:
    case http::FailureKind::aborted:
      break;
  }
  return because("the request failed");
}

// What the downloaded file must be: the list's size and digest, or, for an archive under review, whole
// at the length its origin declares.
struct Expectation {
  // The views own nothing: the address and the digest text must outlive the transfer.
  std::string_view url;
  std::optional<std::uint64_t> size_bytes;  // none: the length a whole answer declares, at most `size_limit`
  std::optional<std::string_view> sha256;   // none: the digest is not compared
  // Read only when `size_bytes` is none; a reviewed package leaves it at 0.
  std::uint64_t size_limit = 0;

  bool under_review() const { return !size_bytes; }
};

// One transfer: the partial file, its bookkeeping and the attempts made on it.
class Transfer {
 public:
  // `expected`, `control` and `transfer` are kept as references and must outlive this object; the
  // folder path and the open file are moved in and owned.
  Transfer(const Expectation& expected, const download::JobControl& control, const PackageTransfer& transfer,
           fs::path folder, managed_path::OpenFile file)
      : expected_(expected),
        size_(expected.size_bytes),
        control_(control),
        transfer_(transfer),
        folder_(std::move(folder)),
        file_(std::move(file)) {}

  // Repeats attempts until one succeeds or next_delay answers with an error instead of a wait. The
  // digest is judged once, after the loop, so a mismatch is final and never leads to another
  // attempt.
  Result<void> run() {
    download_http::RetryState retry(transfer_.retry, transfer_.jitter);
    download::JobControl waiter = control_;
    for (;;) {
      auto attempt = run_attempt();
      if (attempt) break;
      auto delay = retry.next_delay(std::move(attempt.error()));
      if (!delay) return std::unexpected(delay.error());
      // A change made while the attempt was failing is reported as an interruption before any
      // waiting begins.
      if (control_.value() != 0) return interrupted();
      if (download_http::sleep_or_cancel(waiter, *delay) == download_http::DelayEnd::control_changed) {
        return interrupted();
      }
    }
    return complete();
  }

  // Why the last attempt failed, in a maintainer's words; empty where the error's code says it all.
  const std::string& cause() const { return cause_; }

 private:
  std::unexpected<TransferFailure> failed_because(std::string cause, TransferFailure failure) {
    cause_ = std::move(cause);
    return std::unexpected(std::move(failure));
  }
  // A client failure as the retry rules take it, except that a review gives up on a certificate it
  // does not trust.
  std::unexpected<TransferFailure> client_failed(const http::Failure& failure, std::uint64_t offset) {
    TransferFailure classified = package_network_error_from(failure, offset);
    // Only the retry decision changes, the error stays the same. For a reviewed package a
    // certificate failure remains retryable.
    if (expected_.under_review() && failure.kind == http::FailureKind::certificate) {
      classified = TransferFailure::fatal(classified.error());
    }
    return failed_because(client_failure_cause(failure), std::move(classified));
  }

  std::unexpected<LauncherError> interrupted() const {
    return std::unexpected(download_http::interrupted_error(control_.value()));
  }
  // The same error as interrupted(), marked fatal so that the retry rules do not schedule another
  // attempt after a cancel.
  std::unexpected<TransferFailure> interrupted_attempt() const {
    return final_failure(download_http::interrupted_error(control_.value()));
  }

  Step run_attempt() {
    // A disk error or an interruption in this attempt must not be reported with the cause of the
    // one before.
    cause_.clear();
    // The connection can break after the last byte was written but before the end of the body was
    // seen. Nothing is left to ask for then, and a range starting at the file's end could not be
    // satisfied.
    if (size_ && state_.offset == *size_) return {};
    auto address = url::parse(expected_.url);
    if (!address || address->scheme != "https") {
      return failed_because("not an HTTPS address", TransferFailure::fatal(package_network_error()));
    }
    // Asks for the bytes unencoded, since the declared length, the range offsets and the digest
    // all count the bytes of the archive itself.
    http::Request request{std::move(*address), {{"Accept-Encoding", "identity"}}};
    if (state_.offset > 0) {
      if (state_.validator) {
        // With 1000 bytes on disk this asks for "bytes=1000-". If-Range makes the server send the
        // whole file with a 200 when the validator no longer matches, so parts of two different
        // files are not joined.
        request.headers.emplace_back("Range", "bytes=" + std::to_string(state_.offset) + "-");
        request.headers.emplace_back("If-Range", *state_.validator);
      } else if (!restart_package_file(file_, state_)) {
        return final_failure(LauncherError::from_io_error());
      }
    }
    // Taken after a possible restart, which sets the offset to 0, and kept apart because accept()
    // may reset the offset again while it still needs to know what was asked.
    const std::uint64_t requested = state_.offset;
    if (control_.value() != 0) return interrupted_attempt();
    auto sent = send_or_cancel(control_, transfer_.client, request);
    if (std::holds_alternative<ControlChanged>(sent)) return interrupted_attempt();
    if (auto* failure = std::get_if<http::Failure>(&sent)) return client_failed(*failure, requested);
    auto& response = std::get<http::Response>(sent);
    if (auto accepted = accept(response, requested); !accepted) return accepted;
    return read_body(response);
  }

  // Decides from status and headers whether the body may be written, and brings the file and
  // bookkeeping to the point where that body starts. On success `size_` is set, which read_body
  // and write_chunk rely on.
  Step accept(const http::Response& response, std::uint64_t requested) {
    const int status = response.status();
    if (status == 200) {
      const auto length = declared_length(response);
      if (!length) return failed_because("an unreadable Content-Length", TransferFailure::fatal(length.error()));
      if (auto sized = whole_size(*length); !sized) return sized;
      // A 200 to a range request carries the file from its first byte, so what is already on disk
      // has to go before the body is appended.
      if (requested > 0 && !restart_package_file(file_, state_)) return final_failure(LauncherError::from_io_error());
      // Overwritten even when the new answer has no validator: an old one would vouch for bytes it
      // does not belong to. The next attempt then starts from zero.
      state_.validator = response_etag(response);
      return {};
    }
    // `size_` is known here even under review, because an offset above 0 needs an earlier 200 that
    // set it. A 206 nobody asked for falls through to the refusal of other 2xx answers.
    if (status == 206 && requested > 0) {
      if (auto checked = check_package_response(response, requested, *size_); !checked) {
        return failed_because("a 206 answer that does not continue the file", TransferFailure::fatal(checked.error()));
      }
      return {};
    }
    const std::string http_status = "HTTP " + std::to_string(status);
    if (download_http::is_retryable_status(static_cast<std::uint16_t>(status))) {
      return failed_because(http_status,
                            TransferFailure::retryable(package_http_error(status), requested,
                                                       download_http::retry_after(response.header("retry-after"))));
    }
    if (status >= 200 && status <= 299) {
      return failed_because(http_status + " instead of the file", TransferFailure::fatal(package_response_error()));
    }
    return failed_because(http_status, TransferFailure::fatal(package_http_error(status)));
  }

  Step read_body(http::Response& response) {
    for (;;) {
      if (control_.value() != 0) return interrupted_attempt();
      auto next = next_chunk_or_cancel(control_, response);
      if (std::holds_alternative<ControlChanged>(next)) return interrupted_attempt();
      // Reports the current offset, not the one requested, so the retry rules see how far this
      // attempt got.
      if (auto* failure = std::get_if<http::Failure>(&next)) return client_failed(*failure, state_.offset);
      const std::string_view chunk = std::get<std::string_view>(next);
      if (chunk.empty()) {
        // An early end is worth another attempt: at 700 of 1000 bytes the next one asks for byte
        // 700 onwards if there is a validator.
        if (state_.offset < *size_) {
          return failed_because(
              "the body ended after " + std::to_string(state_.offset) + " of " + std::to_string(*size_) + " bytes",
              TransferFailure::retryable(package_network_error(), state_.offset));
        }
        return {};
      }
      if (auto written = write_chunk(chunk); !written) return written;
    }
  }

  Step write_chunk(std::string_view chunk) {
    // The offset never exceeds `*size_`, so the subtraction cannot wrap, while adding the chunk to
    // the offset could. With 900 of 1000 bytes written, a chunk of 100 fits and one of 101 ends
    // the transfer before any of it is written.
    if (chunk.size() > *size_ - state_.offset) {
      return failed_because("the body runs past " + std::to_string(*size_) + " bytes",
                            TransferFailure::fatal(package_checksum_error()));
    }
    const auto available = transfer_.space_probe->available_bytes(folder_);
    if (!available) return final_failure(LauncherError::from_io_error());
    if (*available < chunk.size()) {
      return final_failure({codes::INSUFFICIENT_DISK_SPACE, "O download do emulador parou por falta de espaço."});
    }
    // The digest and offset advance only after the whole chunk is written, which keeps them true
    // to the file. A failed write may leave part of a chunk behind, so it is fatal and nothing
    // resumes from it.
    if (!os::write_all(file_.fd(), chunk)) return final_failure(LauncherError::from_io_error());
    state_.digest.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    state_.offset += chunk.size();
    return {};
  }

  // Writes are synchronous here, so the data only has to reach the disk before the digest is judged.
  Result<void> complete() {
    if (!archive::flush_to_disk(file_.fd())) return std::unexpected(LauncherError::from_io_error());
    if (expected_.sha256 && state_.digest.hex_digest() != *expected_.sha256) {
      return std::unexpected(package_checksum_error());
    }
    return {};
  }

  // The file's size from a whole answer: the reviewed size, which a declared length must equal; for an
  // archive under review the declared length itself, which must be there and within the limit.
  Step whole_size(std::optional<std::uint64_t> declared) {
    if (expected_.size_bytes) {
      // A missing length is accepted for a reviewed package, because the bytes are counted against
      // the known size while they arrive.
      if (declared && *declared != *expected_.size_bytes) return final_failure(package_checksum_error());
      return {};
    }
    if (!declared) return failed_because("no declared length", TransferFailure::fatal(package_response_error()));
    // A length equal to the limit still passes.
    if (*declared > expected_.size_limit) {
      return failed_because("a declared length of " + std::to_string(*declared) + " bytes, over the limit of " +
                                std::to_string(expected_.size_limit),
                            TransferFailure::fatal(package_checksum_error()));
    }
    // Each whole answer sets this anew, since the origin may serve a different file on a later
    // attempt. The caller empties the file if a range had been asked for, so the offset cannot
    // stand beyond the new size.
    size_ = declared;
    return {};
  }

  const Expectation& expected_;
  std::optional<std::uint64_t> size_;  // known from the start, or from the first whole answer
  const download::JobControl& control_;
  const PackageTransfer& transfer_;
  fs::path folder_;
  // Chunks go to the descriptor's current position, so a resumed attempt simply keeps writing
  // where the last one stopped.
  managed_path::OpenFile file_;
  PackageArchiveState state_;
  std::string cause_;
};

// Creates folder/name, runs the attempts into it and deletes it when they fail.
std::expected<fs::path, FailedTransfer> run_transfer(const Expectation& expected, const fs::path& folder,
                                                     std::string_view name, const download::JobControl& control,
                                                     const PackageTransfer& transfer) {
  auto file = managed_path::create_new_file(folder, name);
  // Returns before the removal below, so a file that already had this name is not deleted.
  if (!file) return std::unexpected(FailedTransfer{file.error(), ""});
  Transfer attempts(expected, control, transfer, folder, std::move(*file));
  if (auto done = attempts.run(); !done) {
    std::error_code ignored;
    // The removal's own error is dropped in favour of the one that ended the transfer. The
    // descriptor is still open at this point, which POSIX allows.
    fs::remove(folder / name, ignored);
    return std::unexpected(FailedTransfer{done.error(), attempts.cause()});
  }
  return folder / name;
}

}  // namespace

Result<PackageTransfer> package_http_client(std::optional<fs::path> ca_file, std::optional<fs::path> extra_ca_file) {
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(15);
  settings.read_timeout = std::chrono::seconds(30);
  settings.redirect_policy = https_redirect;
  settings.ca_file = std::move(ca_file);
  settings.extra_ca_file = std::move(extra_ca_file);
  auto client = http::Client::create(std::move(settings));
  if (!client) return std::unexpected(package_network_error());
  return PackageTransfer{download_http::RetryPolicy{}, std::move(*client)};
}

Result<fs::path> transfer_package_archive(const EmulatorPackage& package, const fs::path& folder,
                                          const download::JobControl& control, const PackageTransfer& transfer) {
  const auto available = transfer.space_probe->available_bytes(folder);
  if (!available) return std::unexpected(LauncherError::from_io_error());
  // Refuses early when the whole archive cannot fit. Other programs may fill the disk later, so
  // write_chunk asks again.
  if (package.size_bytes > *available) {
    return fail(codes::INSUFFICIENT_DISK_SPACE, "Libere espaço antes de baixar o emulador.");
  }
  // The digest names the file: anything but digest text could name another place.
  if (!is_digest_text(package.sha256)) return std::unexpected(package_checksum_error());
  // The temporary Expectation and file name live until the call returns, which is as long as the
  // transfer refers to them.
  auto done = run_transfer({package.url, package.size_bytes, package.sha256}, folder, package.sha256 + ".part", control,
                           transfer);
  if (!done) return std::unexpected(std::move(done.error().error));
  return std::move(*done);
}

std::expected<fs::path, FailedTransfer> transfer_unreviewed_archive(std::string_view url, const fs::path& folder,
                                                                    std::string_view name, std::uint64_t size_limit,
                                                                    const download::JobControl& control,
                                                                    const PackageTransfer& transfer) {
  // The first nullopt puts the transfer under review, the second switches off the digest
  // comparison.
  return run_transfer({url, std::nullopt, std::nullopt, size_limit}, folder, name, control, transfer);
}

Result<void> restart_package_file(const managed_path::OpenFile& file, PackageArchiveState& state) {
  // ftruncate leaves the file position where it was. Without the lseek, a restart after 700 bytes
  // would write at 700 and leave a gap of zeros in front. The bookkeeping is reset only once both
  // calls succeed.
  if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) {
    return std::unexpected(LauncherError::from_io_error());
  }
  state.offset = 0;
  state.digest = Sha256();
  return {};
}

std::optional<std::string> response_etag(const http::Response& response) {
  if (const auto etag = response.header("etag")) {
    if (etag->empty()) return std::nullopt;
    // An ETag with unprintable bytes is passed over and Last-Modified is tried, but a printable
    // ETag that is not strong ends the search.
    if (is_header_text(*etag)) {
      if (download_http::is_strong_etag(*etag)) return std::string(*etag);
      return std::nullopt;
    }
  }
  const auto modified = response.header("last-modified");
  if (!modified || !is_header_text(*modified) || !os::parse_http_date(*modified)) return std::nullopt;
  return std::string(*modified);
}

Result<void> check_package_response(const http::Response& response, std::uint64_t requested_offset,
                                    std::uint64_t size_bytes) {
  const auto header = response.header("content-range");
  const auto parsed = header && is_header_text(*header) ? http::parse_content_range(*header) : std::nullopt;
  if (!parsed) return std::unexpected(package_response_error());
  const auto [first, last, total] = *parsed;
  // A different total means another file than the expected one, hence the checksum error; a wrong
  // range of the right file is an inconsistent response.
  if (total != size_bytes) return std::unexpected(package_checksum_error());
  // With a size of 1000 and an offset of 400, only 400-999/1000 passes, and a declared length must
  // be 600. The zero test comes first because `size_bytes - 1` would wrap.
  if (first != requested_offset || size_bytes == 0 || last != size_bytes - 1) {
    return std::unexpected(package_response_error());
  }
  const auto length = declared_length(response);
  if (!length) return std::unexpected(length.error());
  if (*length && **length != size_bytes - requested_offset) return std::unexpected(package_response_error());
  return {};
}

SendOutcome send_or_cancel(const download::JobControl& control, const http::Client& client,
                           const http::Request& request) {
  if (changed(control)) return ControlChanged{};
  auto response = client.send(request, control.stop_signal());
  // Looked at before the result: a send aborted by the stop signal would otherwise count as a
  // client failure and might be retried.
  if (changed(control)) return ControlChanged{};
  if (!response) return std::move(response.error());
  return std::move(*response);
}

ChunkOutcome next_chunk_or_cancel(const download::JobControl& control, http::Response& response) {
  if (changed(control)) return ControlChanged{};
  auto chunk = response.next_chunk();
  if (changed(control)) return ControlChanged{};
  if (!chunk) return std::move(chunk.error());
  // Hands on a view, not a copy of the bytes; read_body writes it out before asking for the next
  // chunk.
  return *chunk;
}

LauncherError package_network_error() {
  return {codes::PACKAGE_NETWORK, "Não foi possível baixar o pacote oficial. Confira a conexão e tente novamente."};
}

TransferFailure package_network_error_from(const http::Failure& failure, std::uint64_t offset) {
  if (failure.kind == http::FailureKind::request || failure.kind == http::FailureKind::redirect) {
    return TransferFailure::fatal(package_network_error());
  }
  // Certificate, timeout, connection and body failures all land here, with the offset passed on
  // for the retry rules.
  return TransferFailure::retryable(package_network_error(), offset);
}

LauncherError package_response_error() {
  return {codes::PACKAGE_RESPONSE, "A origem do pacote oficial enviou uma resposta inconsistente. Tente novamente."};
}

LauncherError package_http_error(int status) {
  return {codes::PACKAGE_HTTP,
          "A origem do pacote oficial respondeu com HTTP " + std::to_string(status) + ". Tente novamente mais tarde."};
}

LauncherError package_checksum_error() {
  return {codes::PACKAGE_CHECKSUM,
          "O pacote não corresponde ao tamanho e ao hash revisados. Obtenha a versão indicada pelo aplicativo."};
}

}  // namespace launcher::emulator_install
