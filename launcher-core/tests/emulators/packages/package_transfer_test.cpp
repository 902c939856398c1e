// The package transfer and the download worker against the scripted HTTPS test server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/packages/package_transfer.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "package_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher::emulator_install {
namespace {

using namespace emulator_test;
using test_server::Resource;
using Served = test_server::Response;

// Serves as the If-Range value when the ETag cannot be sent back.
constexpr char last_modified[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// A volume with a fixed number of free bytes after the first `plenty_calls` questions.
class ShrinkingSpace final : public SpaceProbe {
 public:
  // With plenty_calls at 0 the first question already gets the fixed number.
  ShrinkingSpace(std::uint64_t free, int plenty_calls = 0) : free_(free), plenty_calls_(plenty_calls) {}
  Result<std::uint64_t> available_bytes(const fs::path&) const override {
    // The counter drops with each question, also below zero, and is mutable because the probe's
    // method is const. With (10, 1) the first answer is 2^40 and the later ones are 10.
    if (plenty_calls_-- > 0) return std::uint64_t{1} << 40;
    return free_;
  }

 private:
  std::uint64_t free_;
  mutable int plenty_calls_;
};

// Each test fills script with the server's answers, calls run() and then looks at the result, the
// recorded requests and the downloads folder. The package's size and digest are taken from
// payload, so an answer that differs from payload has to fail.
class PackageTransferTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    fs::create_directories(dir / "ca");
    ca = test_server::make_test_ca(dir / "ca");
    // The handler reads script when a request arrives, so a test has to set script before it
    // starts a transfer.
    server = std::make_unique<test_server::Server>([this](const test_server::Request& r) { return handle(r); }, ca);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1 = 1793, which is 1 modulo 256. A piece written at the wrong offset therefore
    // changes the content.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    package = package_for(dir / "none", "net-emu", "zip");
    package.url = server->url("/pkg.zip");
    package.size_bytes = payload.size();
    package.sha256 = sha256_text(payload);
    downloads = dir / "downloads";
    fs::create_directories(downloads);
  }

  // The n-th request (from 0) is answered by script[n], later ones by the last entry.
  Served handle(const test_server::Request& request) {
    // The script needs at least one entry, since size() - 1 of an empty vector wraps to a huge
    // index. The counter runs on between transfers, so a test that wants its first answer again
    // sets seen to 0.
    const std::size_t n = std::min(seen++, script.size() - 1);
    return script[n](request);
  }

  PackageTransfer transfer(const SpaceProbe& probe = plenty) {
    // The client trusts the CA made in SetUp; without it the connection to the test server fails.
    auto built = package_http_client(ca.ca_certificate).value();
    // Waits of a few milliseconds and no jitter keep the retries quick. Tests that need a long
    // wait or a counted jitter change these values in their own copy.
    built.retry = {std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::seconds(10),
                   std::chrono::nanoseconds(0), 5};
    // Only the address is kept, so the probe has to outlive the returned transfer. A temporary
    // passed to run() lives long enough, because it lasts until the whole call expression ends.
    built.space_probe = &probe;
    return built;
  }

  Result<fs::path> run(const SpaceProbe& probe = plenty,
                       download::JobControl control = download::JobControl::unstoppable()) {
    return transfer_package_archive(package, downloads, control, transfer(probe));
  }

  // Looks for anything in the folder, not just .part files, so a finished download has to be
  // removed before this can hold. The folder has to exist, or is_empty throws.
  bool no_partial_file() const { return fs::is_empty(downloads); }
  std::vector<test_server::Request> requests() const { return server->requests(); }

  Served whole(const test_server::Request& r, Resource resource = {}) { return serve_bytes(r, payload, resource); }

  static inline const ShrinkingSpace plenty{std::uint64_t{1} << 40};
  // The literal ranges below, such as 1000-4999/5000, rely on this length.
  std::string payload = std::string(5000, '\0');
  test_server::TestCa ca;
  std::unique_ptr<test_server::Server> server;
  std::vector<std::function<Served(const test_server::Request&)>> script;
  // Atomic because the server counts requests while the test's thread is busy with the transfer.
  std::atomic<std::size_t> seen{0};
  EmulatorPackage package;
  fs::path downloads;
};

TEST_F(PackageTransferTest, AStrongETagResumesWithRangeAndIfRange) {
  script = {[&](auto& r) {
              auto s = whole(r, {.etag = "\"v1\""});
              // The connection ends after 1000 of the 5000 body bytes, so the next request should
              // ask for byte 1000 onwards.
              s.cut_after = 1000;
              return s;
            },
            [&](auto& r) { return whole(r, {.etag = "\"v1\""}); }};
  const auto done = run();
  ASSERT_TRUE(done) << done.error().code;
  // The file is named after the expected digest, not after the URL, and keeps the .part ending
  // even when it is complete.
  EXPECT_EQ(*done, downloads / (package.sha256 + ".part"));
  EXPECT_EQ(read_file(*done), payload);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // Offsets and sizes count the bytes of the file itself, so a compressed transfer would break the
  // resume and the length check.
  EXPECT_EQ(sent[0].header("accept-encoding"), "identity");
  EXPECT_EQ(sent[0].header("range"), std::nullopt);
  EXPECT_EQ(sent[0].header("user-agent"), std::nullopt);
  EXPECT_EQ(sent[1].header("range"), "bytes=1000-");
  EXPECT_EQ(sent[1].header("if-range"), "\"v1\"");
}

TEST_F(PackageTransferTest, WithoutAStrongValidatorTheFileStartsOver) {
  struct Case {
    std::string etag;
    std::optional<std::string> if_range;  // none: the second request has no Range either
  };
  // A weak ETag cannot vouch for equal bytes and rules out a resume, even though a date is
  // present. The second ETag has bytes outside ASCII and is not sent back, but there the date
  // takes its place.
  for (const Case& c : std::vector<Case>{{"W/\"v1\"", std::nullopt}, {"\"v\xC3\xA9\"", last_modified}}) {
    SCOPED_TRACE(c.etag);
    seen = 0;
    // The server's list of requests grows over the whole test, so the second request of this case
    // is at before + 1.
    const auto before = requests().size();
    const Resource resource{.etag = c.etag, .last_modified = last_modified, .honour_if_range = false};
    script = {[&](auto& r) {
                auto s = whole(r, resource);
                s.cut_after = 1000;
                return s;
              },
              [&](auto& r) { return whole(r, resource); }};
    const auto done = run();
    ASSERT_TRUE(done) << done.error().code;
    EXPECT_EQ(read_file(*done), payload);
    // Both cases write to the same name, so the first result is removed before the second run.
    fs::remove(*done);
    const auto second = requests().at(before + 1);
    EXPECT_EQ(second.header("if-range"), c.if_range);
    EXPECT_EQ(second.header("range").has_value(), c.if_range.has_value());
  }
}

// The second answer is the whole file under a new ETag. The 1000 bytes already stored have to be
// dropped; appending would give 6000 bytes and a wrong digest.
TEST_F(PackageTransferTest, ARangeAnsweredWithTheWholeFileRestartsIt) {
  script = {[&](auto& r) {
              auto s = whole(r, {.etag = "\"v1\""});
              s.cut_after = 1000;
              return s;
            },
            [&](auto& r) { return whole(r, {.etag = "\"v2\"", .honour_range = false}); }};
  const auto done = run();
  ASSERT_TRUE(done) << done.error().code;
  EXPECT_EQ(read_file(*done), payload);
  EXPECT_EQ(requests().at(1).header("range"), "bytes=1000-");
}

TEST_F(PackageTransferTest, FailingAnswersEndWithTheirErrorAndNoPartialFile) {
  // Builds a script that delivers 1000 bytes under a strong ETag, so that the given answer meets a
  // request with a Range.
  const auto resumed = [&](std::function<Served(const test_server::Request&)> second) {
    return std::vector<std::function<Served(const test_server::Request&)>>{[&](auto& r) {
                                                                             auto s = whole(r, {.etag = "\"v1\""});
                                                                             s.cut_after = 1000;
                                                                             return s;
                                                                           },
                                                                           std::move(second)};
  };
  const auto partial = [&](std::string range) {
    // The range is captured by copy because the parameter is gone once partial returns; the other
    // captures outlive the call.
    return [&, range](auto&) {
      Served s;
      s.status = 206;
      s.body = payload.substr(1000);
      s.header("Content-Range", range);
      return s;
    };
  };
  struct Case {
    std::string name;
    std::vector<std::function<Served(const test_server::Request&)>> script;
    std::string code;
    // Tells whether a retry took place: 1 means the first answer was final, 2 means the transfer
    // resumed once and then gave up.
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({"200 with another length",
                   {[&](auto& r) {
                     auto s = whole(r);
                     // The declared 5001 bytes already contradict the package's 5000.
                     s.content_length = payload.size() + 1;
                     return s;
                   }},
                   codes::PACKAGE_CHECKSUM,
                   1});
  // A readable total that differs means another file and counts as a checksum error. A missing
  // total or a wrong first byte means an unusable answer and counts as a response error.
  cases.push_back({"206 of another total", resumed(partial("bytes 1000-4999/9999")), codes::PACKAGE_CHECKSUM, 2});
  cases.push_back({"206 without a total", resumed(partial("bytes 1000-4999/*")), codes::PACKAGE_RESPONSE, 2});
  cases.push_back({"206 from another byte", resumed(partial("bytes 999-4999/5000")), codes::PACKAGE_RESPONSE, 2});
  cases.push_back({"206 to a request without Range",
                   {[&](auto&) {
                     Served s;
                     // The range covers the whole file and is well formed, but no Range was sent,
                     // so a 206 is not a valid answer.
                     s.status = 206;
                     s.body = payload;
                     s.header("Content-Range", "bytes 0-4999/5000");
                     return s;
                   }},
                   codes::PACKAGE_RESPONSE,
                   1});
  cases.push_back({"404", {[](auto&) { return Served::text(404, "no"); }}, codes::PACKAGE_HTTP, 1});
  cases.push_back({"chunked body one byte too long",
                   {[&](auto&) {
                     Served s;
                     // A chunked body declares no length, so the extra byte shows only when the
                     // received bytes are counted.
                     s.chunked = true;
                     s.body = payload + "x";
                     return s;
                   }},
                   codes::PACKAGE_CHECKSUM,
                   1});
  cases.push_back({"right length, other bytes",
                   {[&](auto&) {
                     Served s;
                     // Length and status are right, so only the digest can reveal the wrong
                     // content. It is not retried either.
                     s.body = std::string(payload.size(), 'z');
                     return s;
                   }},
                   codes::PACKAGE_CHECKSUM,
                   1});
  cases.push_back({"redirect to http",
                   {[&](auto&) {
                     // The scheme changes from https to http; the redirect is refused and not
                     // tried again.
                     return Served::redirect(302, "http://127.0.0.1:" + std::to_string(server->port()) + "/pkg.zip");
                   }},
                   codes::PACKAGE_NETWORK,
                   1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = 0;
    const auto before = requests().size();
    // The script is moved out of the case, which is why the loop takes the cases by non-const
    // reference.
    script = std::move(c.script);
    EXPECT_EQ(code_of(run()), c.code);
    EXPECT_EQ(requests().size() - before, c.requests);
    EXPECT_TRUE(no_partial_file());
  }
  // With a single entry the old value of seen does not matter: the index is limited to 0.
  script = {[](auto&) { return Served::text(404, "no"); }};
  EXPECT_EQ(run().error().message, "A origem do pacote oficial respondeu com HTTP 404. Tente novamente mais tarde.");
}

TEST_F(PackageTransferTest, RetryableStatusesAreRetriedFiveTimes) {
  script = {[](auto&) { return Served::text(503, "busy").header("Retry-After", "1"); }};
  const auto failed = run();
  ASSERT_EQ(code_of(failed), codes::PACKAGE_HTTP);
  EXPECT_EQ(failed.error().message,
            "A origem do pacote oficial respondeu com HTTP 503. Tente novamente mais tarde. Foram feitas 5 tentativas "
            "automáticas sem sucesso.");
  // The first request counts as one of the five attempts, so there are four repeats.
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_TRUE(no_partial_file());
}

TEST_F(PackageTransferTest, ShortBodiesAreRetriedAndACompleteOneNeedsNoNewRequest) {
  script = {[&](auto& r) {
              auto s = whole(r);
              // 4999 of 5000 bytes arrive, so the transfer is not complete and needs a second
              // request.
              s.cut_after = payload.size() - 1;
              return s;
            },
            [&](auto& r) { return whole(r); }};
  ASSERT_TRUE(run());
  EXPECT_EQ(requests().size(), 2u);

  // Removes the finished file of the first part, since the next download uses the same name.
  fs::remove_all(downloads);
  fs::create_directories(downloads);
  seen = 0;
  script = {[&](auto&) {
    Served s;  // every byte, then the connection drops before the body's end
    s.chunked = true;
    s.body = payload;
    // All 5000 bytes arrive, but the end of the chunked body is missing. The known size shows that
    // nothing is left to fetch, so the broken connection is not an error.
    s.cut_after = payload.size();
    return s;
  }};
  const auto done = run();
  ASSERT_TRUE(done) << done.error().code;
  EXPECT_EQ(read_file(*done), payload);
  // Two requests from the first part and one from this one.
  EXPECT_EQ(requests().size(), 3u);
}

// An archive under review: its size is the length the origin declares, and it resumes by the same rules;
// every failure names its cause for the maintainer.
TEST_F(PackageTransferTest, AnArchiveUnderReviewTakesTheDeclaredLengthAndNamesWhyItFailed) {
  // No size or digest is known here, so the caller gives an upper limit and the name of the file.
  const auto unreviewed = [&](std::uint64_t limit, const PackageTransfer& with) {
    return transfer_unreviewed_archive(package.url, downloads, "net-emu.part", limit,
                                       download::JobControl::unstoppable(), with);
  };
  script = {[&](auto& r) {
              auto s = whole(r, {.etag = "\"v1\""});
              s.cut_after = 1000;
              return s;
            },
            [&](auto& r) { return whole(r, {.etag = "\"v1\""}); }};
  // The limit equals the declared length of 5000 and is accepted; the first case below shows that
  // 4999 is not.
  const auto done = unreviewed(payload.size(), transfer());
  ASSERT_TRUE(done) << done.error().error.code;
  EXPECT_EQ(*done, downloads / "net-emu.part");
  EXPECT_EQ(read_file(*done), payload);
  EXPECT_EQ(requests().at(1).header("range"), "bytes=1000-");
  fs::remove(*done);

  struct Case {
    std::string name;
    std::function<Served(const test_server::Request&)> answer;
    std::uint64_t limit;
    std::string code;
    // The comparison stops at the prefix, because the text after the bracket can depend on the
    // network or TLS library.
    std::string cause;  // how it starts
    std::size_t requests;
  };
  // The same address goes into the redirect and into the expected cause, which has to repeat it.
  const std::string http_address = "http://127.0.0.1:" + std::to_string(server->port()) + "/pkg.zip";
  const std::vector<Case> cases{
      {"over the limit", [&](auto& r) { return whole(r); }, payload.size() - 1, codes::PACKAGE_CHECKSUM,
       "a declared length of 5000 bytes, over the limit of 4999", 1},
      {"no declared length",
       [&](auto&) {
         Served s;
         // Without a declared length there is nothing to compare with the limit, so the answer is
         // refused although the body itself would fit.
         s.chunked = true;
         s.body = payload;
         return s;
       },
       payload.size(), codes::PACKAGE_RESPONSE, "no declared length", 1},
      {"404", [](auto&) { return Served::text(404, "no"); }, payload.size(), codes::PACKAGE_HTTP, "HTTP 404", 1},
      {"204", [](auto&) { return Served::text(204, ""); }, payload.size(), codes::PACKAGE_RESPONSE,
       "HTTP 204 instead of the file", 1},
      {"503, retried", [](auto&) { return Served::text(503, "busy"); }, payload.size(), codes::PACKAGE_HTTP, "HTTP 503",
       5},
      {"cut short, retried",
       [&](auto& r) {
         auto s = whole(r);
         // Each attempt breaks at the same place, so the retries run out after five requests.
         s.cut_after = 1000;
         return s;
       },
       payload.size(), codes::PACKAGE_NETWORK, "the connection broke during the body (", 5},
      {"redirect to http", [&](auto&) { return Served::redirect(302, http_address); }, payload.size(),
       codes::PACKAGE_NETWORK, "redirect refused (the redirect to " + http_address + " was refused)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = 0;
    script = {c.answer};
    const auto before = requests().size();
    const auto failed = unreviewed(c.limit, transfer());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.code, c.code);
    EXPECT_TRUE(failed.error().cause.starts_with(c.cause)) << failed.error().cause;
    EXPECT_EQ(requests().size() - before, c.requests);
    EXPECT_TRUE(no_partial_file());
  }

  // A certificate the client does not trust ends a review at once; the program's own download keeps
  // its retry rules (a retry decision draws one jitter value).
  script = {[&](auto& r) { return whole(r); }};
  std::size_t retry_decisions = 0;
  // Made without the test CA, so the server's certificate is unknown to this client.
  auto untrusting = package_http_client().value();
  untrusting.retry = transfer().retry;
  // transfer() sets the jitter to 0; one nanosecond lets the source below be asked without a
  // noticeable wait.
  untrusting.retry.max_jitter = std::chrono::nanoseconds(1);
  untrusting.jitter = [&] {
    ++retry_decisions;
    return os::Uuid::random_v4();
  };
  const auto untrusted = unreviewed(payload.size(), untrusting);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().error.code, codes::PACKAGE_NETWORK);
  EXPECT_TRUE(untrusted.error().cause.starts_with("the certificate was not trusted (")) << untrusted.error().cause;
  // The counter is the evidence here: a connection that fails in the handshake leaves no request
  // for the server to count.
  EXPECT_EQ(retry_decisions, 0u);
  EXPECT_EQ(code_of(transfer_package_archive(package, downloads, download::JobControl::unstoppable(), untrusting)),
            codes::PACKAGE_NETWORK);
  EXPECT_EQ(retry_decisions, 5u);
  EXPECT_TRUE(no_partial_file());
}

TEST_F(PackageTransferTest, RedirectsEndAtTheFifth) {
  script = {[&](const test_server::Request& r) {
    // substr(3) drops "/r/", so "/r/5" gives 5. Each redirect leads to the next lower number, and
    // 0 is the file, so the starting number is the number of redirects.
    const int left = std::stoi(r.target.substr(3));
    if (left == 0) return whole(r);
    return Served::redirect(302, server->url("/r/" + std::to_string(left - 1)));
  }};
  package.url = server->url("/r/5");
  ASSERT_TRUE(run());
  fs::remove_all(downloads);
  fs::create_directories(downloads);
  const auto before = requests().size();
  package.url = server->url("/r/6");
  EXPECT_EQ(code_of(run()), codes::PACKAGE_NETWORK);
  // /r/6 to /r/1 are requested. The answer to /r/1 would be the sixth redirect and is not
  // followed, so /r/0 is not reached and nothing is retried.
  EXPECT_EQ(requests().size() - before, 6u);
  package.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/pkg.zip";
  EXPECT_EQ(code_of(run()), codes::PACKAGE_NETWORK);
  // The count stays at 6: a package URL with plain http is refused before a request is sent.
  EXPECT_EQ(requests().size() - before, 6u);
}

TEST_F(PackageTransferTest, FreeSpaceIsAskedBeforeAndDuringTheDownload) {
  script = {[&](auto& r) { return whole(r); }};
  // Exactly as many free bytes as the package needs is enough; one byte less is not.
  EXPECT_TRUE(run(ShrinkingSpace(payload.size())));
  fs::remove_all(downloads);
  fs::create_directories(downloads);
  const auto before = run(ShrinkingSpace(payload.size() - 1));
  EXPECT_EQ(before.error(),
            (LauncherError{codes::INSUFFICIENT_DISK_SPACE, "Libere espaço antes de baixar o emulador."}));
  EXPECT_TRUE(no_partial_file());
  // The first question gets 2^40 bytes and the next only 10, so the download starts and then
  // stops. The different message shows which of the two checks failed.
  const auto during = run(ShrinkingSpace(10, 1));
  EXPECT_EQ(during.error(),
            (LauncherError{codes::INSUFFICIENT_DISK_SPACE, "O download do emulador parou por falta de espaço."}));
  EXPECT_TRUE(no_partial_file());
}

TEST_F(PackageTransferTest, ACancelEndsARetryWait) {
  script = {[](auto&) { return Served::text(503, "busy"); }};
  auto [sender, control] = download::JobControl::create();
  auto slow = transfer();
  // A wait of 30 seconds makes the cancel arrive before a second attempt. The total allowance is
  // raised as well, because 30 seconds exceed the 10 set in transfer().
  slow.retry.base_delay = slow.retry.max_delay = std::chrono::seconds(30);
  slow.retry.max_total_delay = std::chrono::seconds(120);
  Result<fs::path> result;
  std::thread worker([&] { result = transfer_package_archive(package, downloads, control, slow); });
  while (requests().empty()) std::this_thread::yield();
  sender.stop(download::StopMode::cancel);
  // The result is written by the worker thread and may be read only after the join.
  worker.join();
  EXPECT_EQ(result.error(), (LauncherError{codes::DOWNLOAD_CANCELED, "Download cancelado."}));
  // No second request: the cancel ended the wait instead of being noticed after it.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(no_partial_file());
}

// Checks the rules for a 206 on their own, for a resume at byte 7 of a file of 10 bytes. The rest
// is bytes 7 to 9, which is the three bytes of the body.
TEST(PackageResponseTest, ContentRangeRules) {
  struct Case {
    std::optional<std::string> range;
    std::string code;
  };
  test_server::Server server([](const test_server::Request& r) {
    Served s;
    s.status = 206;
    s.body = "xyz";
    // The client dictates the Content-Range through its own x-range header, so one server covers
    // all cases. The /none target leaves the header out.
    if (r.target != "/none") s.header("Content-Range", r.header("x-range").value_or(""));
    return s;
  });
  auto client = http::Client::create({}).value();
  // The total is judged by its value, where 11 instead of 10 means another file. A second space, a
  // capital B, a missing total or other first and last bytes make the answer unusable.
  for (const Case& c : std::vector<Case>{{"bytes 7-9/10", ""},
                                         {"bytes +7-+9/+10", ""},
                                         {std::nullopt, codes::PACKAGE_RESPONSE},
                                         {"bytes 7-9/*", codes::PACKAGE_RESPONSE},
                                         {"bytes  7-9/10", codes::PACKAGE_RESPONSE},
                                         {"Bytes 7-9/10", codes::PACKAGE_RESPONSE},
                                         {"bytes 7-9/11", codes::PACKAGE_CHECKSUM},
                                         {"bytes 6-9/10", codes::PACKAGE_RESPONSE},
                                         {"bytes 7-8/10", codes::PACKAGE_RESPONSE}}) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    http::Request request{url::parse(server.url(c.range ? "/" : "/none")).value(), {}};
    if (c.range) request.headers.emplace_back("x-range", *c.range);
    auto response = client.send(request).value();
    EXPECT_EQ(code_of(check_package_response(response, 7, 10)), c.code);
  }
}

// ---- Download worker -------------------------------------------------------------------------------

class PackageWorkerTest : public PackageTransferTest {
 protected:
  // The base class has to run first, since it creates the server and the package. Size, digest and
  // script are then changed from the payload to a real archive that can be unpacked.
  void SetUp() override {
    PackageTransferTest::SetUp();
    make_archive(dir / "in/pkg.zip", "zip", {{"emu.exe", fake_exe}});
    archive_bytes = read_file(dir / "in/pkg.zip");
    package.size_bytes = archive_bytes.size();
    package.sha256 = sha256_text(archive_bytes);
    script = {[&](auto& r) { return serve_bytes(r, archive_bytes); }};
  }
  Result<PreparedPackage> work(download::JobControl control = download::JobControl::unstoppable()) {
    return run_package_worker(pool, package, storage, control, transfer());
  }
  // The worker downloads into its own folder under the storage root, so no_partial_file(), which
  // looks at downloads, says nothing about a worker run.
  fs::path downloads_folder() const { return storage.root / "emulators/downloads"; }

  runtime::BlockingPool pool{2};
  std::string archive_bytes;
};

TEST_F(PackageWorkerTest, DownloadsUnpacksAndDeletesTheArchive) {
  const auto prepared = work();
  ASSERT_TRUE(prepared) << prepared.error().code;
  EXPECT_EQ(read_file(prepared->executable), fake_exe);
  EXPECT_EQ(fs::directory_iterator(downloads_folder())->path().filename(), "download.lock");
  // Only the lock file stays behind; the archive is gone once it has been unpacked.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_folder()), fs::directory_iterator()), 1);

  fs::remove_all(downloads_folder());
  EXPECT_EQ(work(), prepared);  // the copy is found: no lock, no request, no file
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(fs::exists(downloads_folder()));

  // A copy that no longer matches is reported as an error. It is not downloaded again, as the
  // unchanged request count shows.
  write_file(prepared->executable, "tampered");
  EXPECT_EQ(code_of(work()), codes::PACKAGE_CHECKSUM);
  EXPECT_EQ(requests().size(), 1u);
}

// Covers two moments: a cancel before the worker starts, and a cancel that comes while the check
// for an existing copy is still waiting in the pool.
TEST_F(PackageWorkerTest, ACancelWinsAtTheStartAndOverAFoundCopy) {
  {
    auto [sender, control] = download::JobControl::create();
    sender.stop(download::StopMode::cancel);
    EXPECT_EQ(work(control).error(), (LauncherError{codes::DOWNLOAD_CANCELED, "Instalação cancelada."}));
  }
  ASSERT_TRUE(work());
  // The only thread of this pool is held by the blocker below, so the worker's check has to queue
  // behind it.
  runtime::BlockingPool single(1);
  auto [sender, control] = download::JobControl::create();
  std::atomic<bool> release{false};
  auto blocker = single.spawn_blocking([&]() -> Result<int> {
    while (!release) std::this_thread::yield();
    return 0;
  });
  Result<PreparedPackage> result;
  std::thread worker([&] { result = run_package_worker(single, package, storage, control, transfer()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the worker queue its check
  // The cancel has to come before the release. In the other order the check could finish first and
  // return the copy.
  sender.stop(download::StopMode::cancel);
  release = true;
  worker.join();
  (void)blocker.get();
  EXPECT_EQ(code_of(result), codes::DOWNLOAD_CANCELED);
}

TEST_F(PackageWorkerTest, AHeldDownloadLockLeavesThePartialFilesAlone) {
  write_file(downloads_folder() / "old.part", "partial");
  // The lock is held until the test ends, so the worker cannot become the owner of the folder.
  LockInOtherProcess held(downloads_folder() / "download.lock");
  EXPECT_EQ(work().error(), (LauncherError{codes::PACKAGE_BUSY, "Outro pacote de emulador já está sendo baixado."}));
  // Partial files may belong to the download that holds the lock, so they are deleted only by a
  // process that has it.
  EXPECT_TRUE(fs::exists(downloads_folder() / "old.part"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(PackageWorkerTest, TheLockHolderDeletesEveryPartialFileAndLink) {
  const fs::path folder = downloads_folder();
  write_file(folder / "a.part", "a");
  write_file(dir / "target.bin", "kept");
  // Deleting the link must not touch the file it points to, which is checked below.
  fs::create_symlink(dir / "target.bin", folder / "b.part");
  fs::create_directories(folder / "c.part");
  write_file(folder / "d.PART", "d");
  // A name that is only the ending counts too. fs::path::extension() is empty for it, so a test by
  // extension would miss it.
  write_file(folder / ".part", "e");
  write_file(folder / "f.partial", "f");
  {
    const auto lock = lock_package_downloads(storage.root);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->folder, folder);
    EXPECT_EQ(code_of(lock_package_downloads(storage.root)), codes::PACKAGE_BUSY);  // also in this process
  }
  // The order of a directory listing is not defined, so the names are collected in a set before
  // the comparison.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
  // The folder stays because only files and links are deleted, d.PART because the ending is
  // case-sensitive, and f.partial because the name has to end in .part.
  EXPECT_EQ(left, (std::set<std::string>{"c.part", "d.PART", "download.lock", "f.partial"}));
  EXPECT_EQ(read_file(dir / "target.bin"), "kept");
  // The inner scope has released its lock, so the folder can be locked again.
  EXPECT_TRUE(lock_package_downloads(storage.root));
}

TEST_F(PackageWorkerTest, AFailedUnpackingStillDeletesTheArchive) {
  // The archive holds a Mac program under the name of the Windows one. Size and digest are set to
  // match it, so the download succeeds and the failure comes from the unpacked file.
  make_archive(dir / "in/mac.zip", "zip", {{"emu.exe", binary_fixtures::macho_thin(binary_fixtures::cpu_x86_64)}});
  archive_bytes = read_file(dir / "in/mac.zip");
  package.size_bytes = archive_bytes.size();
  package.sha256 = sha256_text(archive_bytes);
  EXPECT_EQ(code_of(work()), codes::EMULATOR_ARCHITECTURE);
  // The archive is deleted on failure as well, so a package that cannot be used leaves no large
  // file behind.
  EXPECT_FALSE(fs::exists(downloads_folder() / (package.sha256 + ".part")));
}

}  // namespace
}  // namespace launcher::emulator_install
