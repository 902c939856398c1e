/*
 * Exercises one artifact transfer from start to finish: the choice between resuming and
 * restarting, the checks on the answer, the writing to disk and the final verification. Each test
 * builds a rig with a store, a scripted local server, a simulated volume, an event channel and a
 * stop control, prepares the partial file and its row, and runs the transfer once or more. The
 * file on disk, the row and the server's request log are then compared with the outcome. File and
 * row must be prepared before the run, since they decide which request is sent. The last tests
 * call the header and redirect checks directly.
 */
#include "downloads/download_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "base/sha256.hpp"
#include "downloads/download_transfer_internal.hpp"
#include "queue/download_store.hpp"
#include "support/download_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using download::JobControl;
using download::StopMode;
using download_http::TransferFailure;
using download_http::VerifiedArtifact;
using Outcome = std::expected<VerifiedArtifact, TransferFailure>;

// These three texts are compared in full with the reasons in the restart events, so they have to
// match the program's wording exactly.
constexpr char weak_reason[] =
    "A origem não forneceu uma identificação forte do arquivo. A transferência será reiniciada.";
constexpr char whole_file_reason[] =
    "A origem enviou o arquivo completo. A transferência foi reiniciada para evitar misturar versões.";
constexpr char oversized_reason[] =
    "O arquivo parcial é maior que o arquivo esperado. A transferência será reiniciada.";

// Incompressible and never mistaken for a web page; large enough for several chunks and reports.
const std::string payload = [] {
  std::string bytes(700'000, '\0');
  // The seed is constant, so every run works with the same bytes and the same digest.
  std::uint32_t state = 0x12345678;
  for (auto& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<char>(state >> 24);
  }
  // The first byte is set by hand so that the content can never open with a blank or with "<".
  bytes[0] = '\x7f';
  return bytes;
}();
// Length of the prefix kept on disk in the resume tests. Of the 700,000 bytes, 400,000 are left
// for the server to send.
constexpr std::uint64_t half = 300'000;

std::string digest_of(const std::string& bytes) {
  Sha256 hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return hasher.hex_digest();
}
// Must stay below the payload: globals in one source file are initialized from top to bottom.
const std::string payload_digest = digest_of(payload);

// A file that cannot be opened reads as empty, so a comparison with "" holds for a missing file as
// well as for one of zero bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream is a temporary, so the file is closed, with its bytes written, when the statement
// ends.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces every header of that name, or removes them all.
void set_header(test_server::Response& response, const std::string& name, std::optional<std::string> value) {
  // Names are compared with exact letter case, so the caller has to spell a header as the server
  // wrote it.
  std::erase_if(response.headers, [&](const auto& header) { return header.first == name; });
  if (value) response.header(name, std::move(*value));
}

// Reduces an outcome to one word, so that the tables can list success and error codes in the same
// column.
std::string code_of(const Outcome& outcome) { return outcome ? "verified" : outcome.error().error().code; }

// A volume of fixed capacity that holds only the partial file.
struct Volume final : SpaceProbe {
  // The default of 2^40 bytes is far beyond what the tests write, so space only runs out where a
  // test lowers it.
  std::uint64_t capacity = std::uint64_t{1} << 40;
  // With a capacity of 500,000 and a file of 200,000 bytes this gives 300,000. A file at or above
  // the capacity gives 0, because the unsigned subtraction would otherwise wrap around. A file
  // whose size cannot be read is an error.
  Result<std::uint64_t> available_bytes(const fs::path& path) const override {
    std::error_code error;
    const auto used = fs::file_size(path, error);
    if (error) return std::unexpected(LauncherError::from_io_error(error));
    return capacity > used ? capacity - used : 0;
  }
};

// One download job with one artifact "disc" served by a scripted local server.
struct Rig {
  // The server's handler calls whatever function `serve` holds at that moment, so a test can set
  // it after the rig is built. Tests that expect no request leave it empty. It is declared before
  // the server, which therefore stops before the function is destroyed.
  download_fixture::Library library;
  std::function<test_server::Response(const test_server::Request&)> serve;
  test_server::Server server{[this](const test_server::Request& request) { return serve(request); }};
  download::EventSender events = download::open_event_channel();
  // The receiver exists from the start, so events of the very first run are collected.
  download::EventReceiver receiver = events.subscribe();
  std::pair<JobControl::Sender, JobControl> control = JobControl::create();
  Volume volume;
  std::string job_id;

  // The defaults give the manifest the payload's true size and digest. Passing no value for either
  // removes that check, which lets a test show what the remaining checks decide.
  explicit Rig(std::optional<std::uint64_t> size = payload.size(), std::optional<std::string> sha256 = payload_digest) {
    auto m = download_fixture::manifest(download_fixture::game_a, {{"disc", size}});
    m.artifacts[0].url = server.url("/disc.bin");
    m.artifacts[0].sha256 = std::move(sha256);
    job_id = library.enqueue(m).id;
    // The transfer is called directly, without a manager, so the job is put into the downloading
    // status by hand.
    library.force_status(job_id, "downloading");
  }

  fs::path folder() const { return *download::job_download_dir(library.root(), job_id); }
  fs::path part() const { return folder() / "disc.part"; }

  void set_row(const ArtifactProgress& row) const {
    const auto recorded = download_store::record_artifact_progress(library.store(), job_id, row);
    ASSERT_TRUE(recorded) << recorded.error().display();
  }
  ArtifactProgress row() const { return download_store::load_artifacts(library.store(), job_id).value().at(0); }
  // The row an earlier answer with this strong ETag left behind for `partial_length` bytes.
  ArtifactProgress resumable_row(std::uint64_t partial_length, std::string etag = "\"v1\"") const {
    // Neither a Last-Modified date nor a digest is recorded, so the ETag is the only proof a
    // resumed request can offer. The address is the server's own, where the next request will go.
    return {"disc",       partial_length, payload.size(),          std::move(etag),
            std::nullopt, std::nullopt,   server.url("/disc.bin"), false};
  }

  // Without a source, the address comes from the stored manifest; a given one takes its place. The
  // call blocks until the transfer ends, so stopping it midway needs a second thread.
  Outcome run(std::optional<std::string> source = std::nullopt) {
    return download_http::transfer_artifact(library.store(), library.root(), job_id, "disc", source, volume,
                                            control.second, events);
  }

  std::vector<DownloadManagerEvent> drain_events() {
    std::vector<DownloadManagerEvent> seen;
    while (true) {
      // The deadline is the current moment, so the call returns at once when nothing is queued.
      // Reading consumes the events: a second drain only finds what was published since.
      auto got = receiver.recv({}, runtime::Clock::now());
      if (!got) return seen;
      if (auto* event = std::get_if<DownloadManagerEvent>(&*got)) seen.push_back(std::move(*event));
    }
  }
  std::vector<std::string> restart_reasons() {
    std::vector<std::string> reasons;
    for (const auto& event : drain_events()) {
      if (const auto* restarted = std::get_if<DownloadRestarted>(&event)) reasons.push_back(restarted->reason);
    }
    return reasons;
  }
  // Tells a request without a Range header, which gives an empty text, from no request at all. It
  // looks at the last request.
  std::string range_sent() const {
    return server.requests().empty() ? "no request" : server.requests().back().header("range").value_or("");
  }
};

// Checks that the outcome, the file and the row agree about the digest and the size. An ASSERT
// here ends only this helper, not the test that called it.
void expect_verified(const Outcome& outcome, Rig& rig) {
  ASSERT_TRUE(outcome) << outcome.error().error().display();
  EXPECT_EQ(outcome->id, "disc");
  EXPECT_EQ(outcome->path, rig.part());
  EXPECT_EQ(outcome->sha256, payload_digest);
  EXPECT_EQ(outcome->size_bytes, payload.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole payload.
  EXPECT_TRUE(read_file(rig.part()) == payload);
  const auto row = rig.row();
  EXPECT_EQ(row.sha256, payload_digest);
  EXPECT_EQ(row.total_bytes, payload.size());
  EXPECT_EQ(row.downloaded_bytes, payload.size());
}

// Each case pairs what is on disk and in the row with what the server offers now. A recorded
// strong ETag leads to a range request, a weak one or an oversized file to a restart without
// Range. When the range is answered with the whole file, the transfer starts over as well. A
// corrupt prefix is resumed like a good one, and only the final digest exposes it.
TEST(TransferArtifact, PartialFileTable) {
  const std::string prefix = payload.substr(0, half);
  const std::string range_from_half = "bytes=300000-";
  const struct Case {
    std::string name;
    std::string partial;                  // on disk before the attempt
    std::optional<std::string> row_etag;  // a strong or weak ETag recorded with the server's URL; none: fresh row
    test_server::Resource resource;       // how the server serves the file now
    // Where set, the server breaks off the body after this many bytes.
    std::optional<std::uint64_t> cut_after;
    // Empty means that a request was sent but carried no Range header.
    std::string range_sent;
    // The reasons of the restarts expected, in order; empty when the transfer runs straight
    // through.
    std::vector<std::string> restarts;
    std::string outcome;
  } cases[] = {
      {"empty partial", "", std::nullopt, {.etag = "\"v1\""}, {}, "", {}, "verified"},
      {"valid prefix", prefix, "\"v1\"", {.etag = "\"v1\""}, {}, range_from_half, {}, "verified"},
      {"corrupt prefix",
       std::string(half, 'x'),
       "\"v1\"",
       {.etag = "\"v1\""},
       {},
       range_from_half,
       {},
       codes::ARTIFACT_CHECKSUM_MISMATCH},
      {"longer than the file", payload + "tail", "\"v1\"", {.etag = "\"v1\""}, {}, "", {oversized_reason}, "verified"},
      {"validator changed", prefix, "\"v1\"", {.etag = "\"v2\""}, {}, range_from_half, {whole_file_reason}, "verified"},
      {"range ignored",
       prefix,
       "\"v1\"",
       {.etag = "\"v1\"", .honour_range = false},
       {},
       range_from_half,
       {whole_file_reason},
       "verified"},
      {"weak validator", prefix, "W/\"v1\"", {.etag = "W/\"v1\""}, {}, "", {weak_reason}, "verified"},
      {"body cut short", "", std::nullopt, {.etag = "\"v1\""}, 400'000, "", {}, codes::DOWNLOAD_CONNECTION},
      {"html page",
       "",
       std::nullopt,
       {.content_type = "text/html; charset=utf-8"},
       {},
       "",
       {},
       codes::HTML_INSTEAD_OF_ARTIFACT},
  };
  for (const auto& c : cases) {
    // Every case runs with and without an announced length, because both kinds of body must lead
    // to the same result.
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(c.name + (chunked ? ", chunked" : ", with Content-Length"));
      Rig rig;
      rig.serve = [&](const test_server::Request& request) {
        auto response = test_server::serve_bytes(request, payload, c.resource);
        response.chunked = chunked;
        response.cut_after = c.cut_after;
        return response;
      };
      // The file is written even when the partial is empty. In the oversized case it has 700,004
      // bytes, while the row below is capped at 700,000.
      write_file(rig.part(), c.partial);
      // The row never records more than the size it knows.
      if (c.row_etag) rig.set_row(rig.resumable_row(std::min(c.partial.size(), payload.size()), *c.row_etag));

      const auto outcome = rig.run();
      EXPECT_EQ(rig.range_sent(), c.range_sent);
      // If-Range goes out only together with Range and repeats the recorded ETag. The cases that
      // expect a range all have one, so the optional is never read empty.
      EXPECT_EQ(rig.server.requests().at(0).header("if-range").value_or(""), c.range_sent.empty() ? "" : *c.row_etag);
      EXPECT_EQ(rig.restart_reasons(), c.restarts);
      ASSERT_EQ(code_of(outcome), c.outcome);
      if (outcome) {
        expect_verified(outcome, rig);
      } else if (c.outcome == codes::DOWNLOAD_CONNECTION) {
        // Retried from exactly what reached the disk and the row.
        ASSERT_TRUE(outcome.error().is_retryable());
        // How many of the 400,000 bytes sent before the cut arrived is left open. What counts is
        // that the retry offset, the row and the file agree, and that the bytes are a true prefix
        // of the payload.
        const auto kept = read_file(rig.part());
        EXPECT_EQ(std::get<TransferFailure::Retryable>(outcome.error().kind).offset, kept.size());
        EXPECT_EQ(rig.row().downloaded_bytes, kept.size());
        EXPECT_TRUE(payload.starts_with(kept));
      } else {
        // A final failure must not leave a digest behind, since a recorded digest marks the file
        // as verified.
        EXPECT_FALSE(outcome.error().is_retryable());
        EXPECT_EQ(rig.row().sha256, std::nullopt);
      }
    }
  }
}

// The kept bytes and the body are one file to the final checks: a page whose opening is split between
// them is still a page.
TEST(TransferArtifact, KeptBytesAndBodyAreCheckedAsOneFile) {
  const std::string page = "<html><body>" + std::string(2000, 'x') + "</body></html>";
  // With neither size nor digest in the manifest, only the web page check can refuse this file.
  Rig rig(std::nullopt, std::nullopt);
  rig.serve = [&](const test_server::Request& request) {
    return test_server::serve_bytes(request, page, {.etag = "\"v1\""});
  };
  // The three bytes kept are "<ht", and the body continues with "ml>". Neither part looks like a
  // page by itself.
  write_file(rig.part(), page.substr(0, 3));
  rig.set_row({"disc", 3, page.size(), "\"v1\"", std::nullopt, std::nullopt, rig.server.url("/disc.bin"), false});
  const auto outcome = rig.run();
  EXPECT_EQ(rig.range_sent(), "bytes=3-");
  EXPECT_EQ(code_of(outcome), codes::HTML_INSTEAD_OF_ARTIFACT);
  EXPECT_EQ(rig.row().sha256, std::nullopt);
}

// Starting from a correct answer to a range request, each case changes one thing. A missing or
// different ETag, a range that does not run to the end, an unknown total, a wrong length or a
// compressed body all end the transfer. The encoding name "identity" is accepted in any letter
// case.
TEST(TransferArtifact, ResumedAnswersThatDoNotProveTheSameFile) {
  // The range still missing, "300000-699999"; the end is the index of the last byte, hence one
  // less than the size.
  const auto rest = std::to_string(half) + "-" + std::to_string(payload.size() - 1);
  const struct {
    std::string name;
    std::function<void(test_server::Response&)> change;
    std::string outcome;
  } cases[] = {
      {"as served", [](auto&) {}, "verified"},
      {"other ETag", [](auto& r) { set_header(r, "ETag", "\"v2\""); }, codes::INVALID_DOWNLOAD_RESPONSE},
      {"no ETag", [](auto& r) { set_header(r, "ETag", std::nullopt); }, codes::INVALID_DOWNLOAD_RESPONSE},
      {"part short of the end", [](auto& r) { set_header(r, "Content-Range", "bytes 300000-399999/700000"); },
       codes::INVALID_DOWNLOAD_RESPONSE},
      {"unknown total", [&](auto& r) { set_header(r, "Content-Range", "bytes " + rest + "/*"); },
       codes::INVALID_DOWNLOAD_RESPONSE},
      {"no Content-Range", [](auto& r) { set_header(r, "Content-Range", std::nullopt); },
       codes::INVALID_DOWNLOAD_RESPONSE},
      {"length one short", [](auto& r) { r.content_length = 399'999; }, codes::INVALID_DOWNLOAD_RESPONSE},
      {"compressed", [](auto& r) { set_header(r, "Content-Encoding", "gzip"); }, codes::INVALID_DOWNLOAD_RESPONSE},
      {"identity in capitals", [](auto& r) { set_header(r, "Content-Encoding", "IDENTITY"); }, "verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.serve = [&](const test_server::Request& request) {
      auto response = test_server::serve_bytes(request, payload, {.etag = "\"v1\""});
      // The change is applied after the answer is complete, so everything else in it stays valid.
      c.change(response);
      return response;
    };
    write_file(rig.part(), payload.substr(0, half));
    rig.set_row(rig.resumable_row(half));
    const auto outcome = rig.run();
    EXPECT_EQ(code_of(outcome), c.outcome);
    if (!outcome) {
      EXPECT_EQ(read_file(rig.part()).size(), half);  // the partial bytes stay
    }
  }
}

// An announced length is compared with the manifest before the body is stored. Without one, the
// size is known only when the connection closes: one byte short counts as a broken connection, one
// byte more as an invalid answer. With no size known from either side, the end of the body is
// accepted as the end of the file.
TEST(TransferArtifact, WholeFileAnswersAreCheckedBeforeAnyByteIsWritten) {
  const struct {
    std::string name;
    std::optional<std::uint64_t> manifest_size;
    std::string body;
    std::optional<std::uint64_t> announced;
    bool close_delimited;
    std::string outcome;
  } cases[] = {
      {"length zero", std::nullopt, "", 0, false, codes::INVALID_DOWNLOAD_RESPONSE},
      {"length other than the manifest's", payload.size(), payload + "x", std::nullopt, false,
       codes::INVALID_DOWNLOAD_RESPONSE},
      {"no length, one byte short", payload.size(), payload.substr(1), std::nullopt, true, codes::DOWNLOAD_CONNECTION},
      {"no length, one byte more", payload.size(), payload + "x", std::nullopt, true, codes::INVALID_DOWNLOAD_RESPONSE},
      {"no length, no size announced", std::nullopt, payload, std::nullopt, true, "verified"},
      {"web page body", std::nullopt, "\xEF\xBB\xBF  <!DOCTYPE HTML><html></html>", std::nullopt, false,
       codes::HTML_INSTEAD_OF_ARTIFACT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No digest is given, so the length and page checks alone decide the outcome.
    Rig rig(c.manifest_size, std::nullopt);
    rig.serve = [&](const test_server::Request&) {
      test_server::Response response;
      response.body = c.body;
      response.content_length = c.announced;
      response.close_delimited = c.close_delimited;
      return response;
    };
    const auto outcome = rig.run();
    ASSERT_EQ(code_of(outcome), c.outcome);
    if (c.outcome == codes::DOWNLOAD_CONNECTION) {
      ASSERT_TRUE(outcome.error().is_retryable());
      // All 699,999 bytes that arrived are kept, and a retry would ask for the last one only.
      EXPECT_EQ(std::get<TransferFailure::Retryable>(outcome.error().kind).offset, payload.size() - 1);
      EXPECT_EQ(rig.row().downloaded_bytes, payload.size() - 1);
    }
    // The cases are picked by their names, so renaming one can silently drop this check.
    if (c.name.starts_with("length") || c.name == "web page body") {
      EXPECT_EQ(read_file(rig.part()), "");
    }
  }
}

// Too many requests (429) and service unavailable (503) may pass, so they can be retried; 404, 501
// and 505 are final even though they carry the same Retry-After header. The message is the same
// for both groups apart from the number.
TEST(TransferArtifact, StatusesOtherThanSuccess) {
  const struct {
    int status;
    bool retryable;
  } cases[] = {{429, true}, {503, true}, {404, false}, {501, false}, {505, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Rig rig;
    rig.serve = [&](const test_server::Request&) {
      return test_server::Response::text(c.status, "busy").header("Retry-After", "7");
    };
    const auto outcome = rig.run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error(),
              (LauncherError{codes::DOWNLOAD_HTTP_ERROR, "A origem respondeu com HTTP " + std::to_string(c.status) +
                                                             ". Tente novamente ou atualize a origem do download."}));
    ASSERT_EQ(outcome.error().is_retryable(), c.retryable);
    if (c.retryable) {
      const auto& retry = std::get<TransferFailure::Retryable>(outcome.error().kind);
      EXPECT_EQ(retry.retry_after, std::chrono::seconds(7));
      // The body of an error answer is not part of the file, so the offset stays at zero.
      EXPECT_EQ(retry.offset, 0u);
    }
  }
}

// Starting at /hop/0, nine redirects end at /hop/9, which serves the file. A tenth is refused with
// the code of a connection failure, but without a retry, since the chain would be the same next
// time.
TEST(TransferArtifact, RedirectChainsEndAtNineHops) {
  for (const auto& [hops, outcome] : {std::pair{9, "verified"}, std::pair{10, codes::DOWNLOAD_CONNECTION}}) {
    SCOPED_TRACE(hops);
    Rig rig;
    rig.serve = [&, hops = hops](const test_server::Request& request) {
      const int hop = std::stoi(request.target.substr(std::string("/hop/").size()));
      if (hop < hops) return test_server::Response::redirect(302, "/hop/" + std::to_string(hop + 1));
      return test_server::serve_bytes(request, payload);
    };
    const auto result = rig.run(rig.server.url("/hop/0"));
    ASSERT_EQ(code_of(result), outcome);
    if (result) {
      // The row records the address that finally served the file, not the one the transfer started
      // from.
      EXPECT_EQ(rig.row().resolved_url, rig.server.url("/hop/9"));
    } else {
      EXPECT_FALSE(result.error().is_retryable());
    }
  }
}

// A Last-Modified date has a resolution of one second, so it identifies a version only if the
// answer's Date is at least 60 seconds later. At 59 seconds, or without a Date, it does not count,
// and next to an ETag it is not marked strong even after 600 seconds.
TEST(TransferArtifact, LastModifiedServesAsValidatorOnlyAMinuteOld) {
  // An hour back keeps even the latest date used here, 600 seconds on, in the past. All dates
  // derive from this one moment, so the gaps between them are exact.
  const auto modified = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto date = [&](int seconds) { return test_server::http_date(modified + std::chrono::seconds(seconds)); };
  const struct {
    std::string name;
    test_server::Resource resource;
    bool strong;
  } cases[] = {
      {"59 s", {.last_modified = date(0), .date = date(59)}, false},
      {"60 s", {.last_modified = date(0), .date = date(60)}, true},
      {"no Date", {.last_modified = date(0)}, false},
      {"with an ETag", {.etag = "\"v1\"", .last_modified = date(0), .date = date(600)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.serve = [&](const test_server::Request& request) {
      return test_server::serve_bytes(request, payload, c.resource);
    };
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.row().last_modified_is_strong, c.strong);
  }

  // A strong date proves a partial file in If-Range.
  Rig rig;
  // The server still reports the date stored in the row, so its answer to If-Range is the missing
  // part and not the whole file.
  const test_server::Resource resource{.last_modified = date(0), .date = date(60)};
  rig.serve = [&](const test_server::Request& request) { return test_server::serve_bytes(request, payload, resource); };
  write_file(rig.part(), payload.substr(0, half));
  rig.set_row({"disc", half, payload.size(), std::nullopt, date(0), std::nullopt, rig.server.url("/disc.bin"), true});
  expect_verified(rig.run(), rig);
  EXPECT_EQ(rig.server.requests().at(0).header("if-range"), date(0));
}

// A row with a digest means that the download was already complete. The file is hashed again and
// compared with that digest, without contacting the server.
TEST(TransferArtifact, VerifiedRowIsConfirmedWithoutARequest) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed on disk" : "unchanged");
    Rig rig(payload.size(), std::nullopt);  // only the recorded digest can tell a change
    write_file(rig.part(), payload);
    auto row = rig.resumable_row(payload.size());
    row.sha256 = payload_digest;
    rig.set_row(row);
    // The length stays the same and only the first byte differs, so comparing sizes would not
    // notice the change.
    if (changed) write_file(rig.part(), "x" + payload.substr(1));
    const auto outcome = rig.run();
    EXPECT_TRUE(rig.server.requests().empty());
    if (!changed) {
      expect_verified(outcome, rig);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error(),
                (LauncherError{codes::ARTIFACT_CHECKSUM_MISMATCH,
                               "O arquivo local foi alterado. Reinicie o download para obter uma cópia íntegra."}));
    }
  }
}

// Bytes written to a link would end up in a file elsewhere, and a second hard link would share
// every change. Each case is therefore refused before a request is sent, and the two link cases
// use an ordinary one-byte file so that only the link matters.
TEST(TransferArtifact, PartialPathMustBeOneRegularFile) {
  const struct {
    std::string name;
    std::function<void(const fs::path& part)> make;
    std::string message;
  } cases[] = {
      {"directory", [](const fs::path& part) { fs::create_directory(part); },
       "O arquivo parcial não é um arquivo regular."},
      {"symbolic link",
       [](const fs::path& part) {
         write_file(part.parent_path() / "elsewhere", "x");
         fs::create_symlink(part.parent_path() / "elsewhere", part);
       },
       "O arquivo parcial não é um arquivo regular."},
      {"second hard link",
       [](const fs::path& part) {
         write_file(part, "x");
         fs::create_hard_link(part, part.parent_path() / "other");
       },
       "O arquivo parcial possui referências externas."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.make(rig.part());
    const auto outcome = rig.run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error(), (LauncherError{codes::UNSAFE_MANAGED_PATH, c.message}));
    EXPECT_TRUE(rig.server.requests().empty());
  }
}

TEST(TransferArtifact, StopDuringTheBodySavesWhatIsOnDisk) {
  for (const auto& [mode, code] :
       {std::pair{StopMode::pause, codes::DOWNLOAD_PAUSED}, std::pair{StopMode::cancel, codes::DOWNLOAD_CANCELED}}) {
    SCOPED_TRACE(code);
    Rig rig;
    rig.serve = [&](const test_server::Request& request) {
      auto response = test_server::serve_bytes(request, payload, {.etag = "\"v1\""});
      // The server falls silent after 100,000 bytes with the connection still open, so the stop
      // has to take effect while no data arrives.
      response.stall_after = 100'000;
      return response;
    };
    auto attempt = std::async(std::launch::async, [&] { return rig.run(); });
    // Waits until the server has reached the stall, which places the stop in the middle of the
    // body and not before the request.
    ASSERT_TRUE(rig.server.wait_for_stalled(1));
    rig.control.first.stop(mode);
    const auto outcome = attempt.get();
    ASSERT_EQ(code_of(outcome), code);
    EXPECT_FALSE(outcome.error().is_retryable());
    // The number of bytes saved depends on timing, so the row is compared with the file and not
    // with a set value.
    EXPECT_EQ(rig.row().downloaded_bytes, read_file(rig.part()).size());
  }
}

// The file is complete but the row has no digest yet, so the transfer asks for what follows byte
// 700,000. The last byte has index 699,999, so no such range exists. The bytes on disk are then
// accepted only if the manifest has a digest to check them against; a matching size is not enough.
TEST(TransferArtifact, RangeErrorCompletesOnlyWhatTheManifestCanCheck) {
  for (const bool digest_known : {true, false}) {
    SCOPED_TRACE(digest_known ? "digest in the manifest" : "no digest");
    Rig rig(payload.size(), digest_known ? std::optional(payload_digest) : std::nullopt);
    rig.serve = [&](const test_server::Request& request) {
      return test_server::serve_bytes(request, payload, {.etag = "\"v1\""});
    };
    write_file(rig.part(), payload);
    rig.set_row(rig.resumable_row(payload.size()));
    const auto outcome = rig.run();
    EXPECT_EQ(rig.server.requests().at(0).header("range"), "bytes=700000-");
    if (digest_known) {
      expect_verified(outcome, rig);
      EXPECT_TRUE(rig.drain_events().empty());  // completed without progress events
    } else {
      EXPECT_EQ(code_of(outcome), codes::INVALID_DOWNLOAD_RESPONSE);
    }
  }
}

// The stop is already set when the transfer begins, and it is noticed before anything goes out.
TEST(TransferArtifact, StopBeforeTheRequestSendsNothing) {
  Rig rig;
  rig.control.first.stop(StopMode::pause);
  EXPECT_EQ(code_of(rig.run()), codes::DOWNLOAD_PAUSED);
  EXPECT_TRUE(rig.server.requests().empty());
}

TEST(TransferArtifact, FullVolumeKeepsTheBytesWrittenBefore) {
  Rig rig;
  // Smaller than the 700,000 bytes to be served, so the space runs out partway through the body.
  rig.volume.capacity = 500'000;
  rig.serve = [&](const test_server::Request& request) { return test_server::serve_bytes(request, payload); };
  const auto outcome = rig.run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error(),
            (LauncherError{codes::INSUFFICIENT_DISK_SPACE,
                           "Não há espaço suficiente para continuar o download. Libere espaço e tente novamente."}));
  const auto kept = read_file(rig.part());
  // The exact size depends on how the body was split into chunks, so only the upper limit and the
  // content are checked.
  EXPECT_LE(kept.size(), 500'000u);
  EXPECT_TRUE(payload.starts_with(kept));
}

TEST(TransferArtifact, ProgressIsPublishedAsTheFileGrowsThenOnceWithRateZero) {
  Rig rig;
  rig.serve = [&](const test_server::Request& request) { return test_server::serve_bytes(request, payload); };
  expect_verified(rig.run(), rig);
  std::vector<DownloadJob> progress;
  for (auto& event : rig.drain_events()) {
    if (auto* p = std::get_if<DownloadProgress>(&event)) progress.push_back(p->job);
  }
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    // Equal neighbours are allowed, because the closing report can repeat the byte count of the
    // one before it.
    EXPECT_LE(progress[i - 1].downloaded_bytes, progress[i].downloaded_bytes);
  }
  EXPECT_EQ(progress.back().downloaded_bytes, payload.size());
  EXPECT_EQ(progress.back().bytes_per_second, 0u);
}

// A strong tag needs an opening and a closing quote, so a single quote character fails while an
// empty pair passes. Blanks, tabs, inner quotes and the DEL byte are refused between them, bytes
// above 0x7F are allowed, and the W/ prefix marks a weak tag.
TEST(IsStrongEtag, QuotedVisibleBytesOnly) {
  const struct {
    std::string etag;
    bool strong;
  } cases[] = {
      {"\"v1\"", true},    {"\"\"", true},      {"\"caf\xC3\xA9\"", true}, {"W/\"v1\"", false}, {"\"a b\"", false},
      {"\"a\tb\"", false}, {"\"a\"b\"", false}, {"\"a\x7F\"", false},      {"\"", false},       {"v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(download_http::is_strong_etag(c.etag), c.strong) << c.etag;
}

// An accepted header starts at the offset asked for and ends at the last byte: for offset 100,
// "100-299/300" fits because 299 + 1 = 300. It must also agree with a total that is already known,
// so the same header fails against 301. A plus sign before a number is tolerated, but not without
// digits after it.
TEST(CheckContentRange, OnlyTheRestOfTheFile) {
  // The largest total accepted is 2^53 - 1; the last case, one above it, is refused.
  const std::uint64_t max = (std::uint64_t{1} << 53) - 1;
  const struct {
    std::string header;
    std::uint64_t offset;
    std::optional<std::uint64_t> known;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"bytes 100-299/300", 100, std::nullopt, 300},
      {"bytes +100-+299/+300", 100, 300, 300},
      {"bytes 100-199/300", 100, std::nullopt, std::nullopt},
      {"bytes 100-299/*", 100, std::nullopt, std::nullopt},
      {"bytes 100-299/300", 100, 301, std::nullopt},
      {"bytes 101-299/300", 100, std::nullopt, std::nullopt},
      {"bytes 100-99/100", 100, std::nullopt, std::nullopt},
      {"bytes 100-299", 100, std::nullopt, std::nullopt},
      {"bytes 100/300", 100, std::nullopt, std::nullopt},
      {"bytes +-299/300", 100, std::nullopt, std::nullopt},
      {"items 100-299/300", 100, std::nullopt, std::nullopt},
      {"bytes 0-" + std::to_string(max - 1) + "/" + std::to_string(max), 0, std::nullopt, max},
      {"bytes 0-" + std::to_string(max) + "/" + std::to_string(max + 1), 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto total = download_http::check_content_range(c.header, c.offset, c.known);
    // Turns the result into an optional, so that an empty value in the table stands for a refused
    // header.
    EXPECT_EQ(total ? std::optional(*total) : std::nullopt, c.total) << c.header;
    if (!total) {
      EXPECT_EQ(total.error().code, codes::INVALID_DOWNLOAD_RESPONSE);
    }
  }
}

// The list holds the addresses visited so far: nine still allow another hop, ten do not. The two
// other refusals use the list of nine, so they are due to the address alone, once for plain HTTP
// and once for a user name and password in it.
TEST(ArtifactRedirectPolicy, NineHopsToArtifactAddressesOnly) {
  const auto at = [](const std::string& text) { return url::parse(text).value(); };
  const std::vector<url::Url> nine(9, at("https://cdn.example/a"));
  const std::vector<url::Url> ten(10, at("https://cdn.example/a"));
  EXPECT_TRUE(download_http::artifact_redirect_policy(at("https://mirror.example/a"), nine));
  EXPECT_FALSE(download_http::artifact_redirect_policy(at("https://mirror.example/a"), ten));
  EXPECT_FALSE(download_http::artifact_redirect_policy(at("http://mirror.example/a"), nine));
  EXPECT_FALSE(download_http::artifact_redirect_policy(at("https://user:pw@mirror.example/a"), nine));
}

}  // namespace
}  // namespace launcher
