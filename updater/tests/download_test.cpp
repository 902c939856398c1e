/*
 * Runs package downloads against a local test server and checks the returned bytes, the progress
 * callbacks, the errors and the requests the server saw. The fixture signs one package per suite;
 * `find_update` serves a manifest carrying that signature, runs a check against it and returns the
 * resulting update, which `download` then fetches while recording the callbacks in `Events`. The
 * package itself is served by `handler_`, so a test sets `handler_` before it calls `find_update`.
 * The server has to outlive both steps, because the manifest points back to it.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "minisign_tool.hpp"
#include "support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace updater {
namespace {

using test_server::Request;
using test_server::Response;

// 200,002 bytes in all, so a body stalled after 1000 bytes still has most of its content unsent.
const std::string package = std::string("MZ") + std::string(200'000, 'p');

class UpdateDownload : public testing::Test {
 protected:
  // Runs once before the first test. The key is made first because it signs the package; both
  // objects are shared by the tests until TearDownTestSuite, so a test may read them but must not
  // replace them.
  static void SetUpTestSuite() {
    key = new test::MinisignKey();
    signature = new std::string(key->sign(package, "timestamp:1700000000\tfile:setup.exe\tversion:1.0.13"));
  }
  static void TearDownTestSuite() {
    delete key;
    delete signature;
  }

  // The update that a check against `server` finds, its package at `package_path`.
  Update find_update(test_server::Server& server, const std::string& package_path, UpdaterBuilder* builder = nullptr) {
    const auto manifest = test::manifest("1.0.13", server.url(package_path), *signature);
    // A local copy, because `[=]` would capture `this` and not the member. The server keeps the
    // handler as it is now: a later assignment to `handler_` has no effect until `find_update`
    // runs again.
    auto handler = handler_;
    server.set_handler([=](const Request& request) {
      return request.target == "/latest.json" ? Response::json(manifest) : handler(request);
    });
    // A given builder is moved from, so the caller can use it for one check only.
    auto made = builder ? std::move(*builder)
                        : test::builder_for(test::plain_http_config({server.url("/latest.json")}, key->public_key()));
    auto found = test::build(std::move(made)).check();
    // Two layers: the outer one tells whether the check worked, the inner one whether it found an
    // update. EXPECT is used since ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(found && *found) << (found ? "no update" : found.error().display());
    return **found;
  }

  // Each chunk is kept with the total size declared alongside it. `finished` is a count and not a
  // flag, so a second finish callback would show up as 2.
  struct Events {
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int finished = 0;
    std::size_t bytes() const {
      std::size_t total = 0;
      for (const auto& chunk : chunks) total += chunk.first;
      return total;
    }
  };

  Outcome<std::vector<std::uint8_t>> download(const Update& update, Events& events,
                                              const launcher::runtime::StopSignal& stop = {}) {
    return update.download([&](std::size_t length,
                               std::optional<std::uint64_t> declared) { events.chunks.emplace_back(length, declared); },
                           [&] { ++events.finished; }, stop);
  }

  static test::MinisignKey* key;
  static std::string* signature;
  test_server::Handler handler_ = [](const Request&) { return Response{}; };
};

test::MinisignKey* UpdateDownload::key = nullptr;
std::string* UpdateDownload::signature = nullptr;

TEST_F(UpdateDownload, VerifiedPackageWithProgress) {
  // The same body is sent once with a declared length and once chunked, where HTTP gives no total
  // in advance.
  for (const bool chunked : {false, true}) {
    handler_ = [chunked](const Request& request) {
      auto response = test_server::serve_bytes(request, package);
      response.chunked = chunked;
      return response;
    };
    test_server::Server server(handler_);
    const auto update = find_update(server, "/setup.exe");
    Events events;
    const auto bytes = download(update, events);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package);
    EXPECT_EQ(events.bytes(), package.size());
    for (const auto& [length, declared] : events.chunks) {
      // With a length, each callback is told 200,002; when chunked, each is told nothing.
      EXPECT_EQ(declared, chunked ? std::nullopt : std::optional<std::uint64_t>(package.size()));
    }
    EXPECT_EQ(events.finished, 1);
    // The manifest was requested earlier, so the last request is the one for the package.
    EXPECT_EQ(server.requests().back().header("accept"), "application/octet-stream");
  }
}

// One extra byte makes the signature wrong. The 200,003 bytes are still reported and the finish
// callback still runs, since the signature is checked only once the body is complete.
TEST_F(UpdateDownload, SignatureFailureComesAfterTheWholeBody) {
  handler_ = [](const Request& request) { return test_server::serve_bytes(request, package + "x"); };
  test_server::Server server(handler_);
  Events events;
  const auto result = download(find_update(server, "/setup.exe"), events);
  EXPECT_EQ(result.error().kind(), ErrorKind::SignatureCheck);
  EXPECT_EQ(events.bytes(), package.size() + 1);
  EXPECT_EQ(events.finished, 1);
}

TEST_F(UpdateDownload, UnsuccessfulStatusIsATransferFailure) {
  handler_ = [](const Request&) { return Response::text(404, "missing"); };
  test_server::Server server(handler_);
  Events events;
  const auto result = download(find_update(server, "/setup.exe"), events);
  EXPECT_EQ(result.error().display(), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(events.chunks.empty());
  EXPECT_EQ(events.finished, 0);

  handler_ = [](const Request&) { return Response::text(599, "odd"); };
  server.set_handler(handler_);
  // A code without a known reason phrase still gives a readable message, with a fixed text in
  // place of the phrase.
  EXPECT_EQ(download(find_update(server, "/setup.exe"), events).error().display(),
            "`Download request failed with status: 599 <unknown status code>`");
}

TEST_F(UpdateDownload, DeclaredSizeAboveTheLimitIsRefusedBeforeReading) {
  // The first size is the smallest one refused, 268435457. The second, 2^40, would turn into 0 if
  // a length were cut to 32 bits.
  for (const std::uint64_t declared : {default_package_limit + 1, std::uint64_t{1} << 40}) {
    handler_ = [declared](const Request&) {
      Response response;
      response.body = "MZ";
      response.content_length = declared;
      // Only two body bytes stand behind the huge declared length, so the limit error and the
      // empty chunk list show that the header alone decided.
      response.cut_after = 2;
      return response;
    };
    test_server::Server server(handler_);
    Events events;
    const auto result = download(find_update(server, "/setup.exe"), events);
    EXPECT_EQ(result.error().display(), "Update response exceeds the 268435456 byte limit");
    EXPECT_TRUE(events.chunks.empty());
    EXPECT_EQ(events.finished, 0);
  }
}

TEST_F(UpdateDownload, BodyPastTheLimitIsRefused) {
  // A package limit of the package's own size: exactly that many bytes pass, one more does not.
  for (const bool one_more : {false, true}) {
    const auto body = package + (one_more ? "x" : "");
    handler_ = [body](const Request&) {
      Response response;
      response.body = body;
      // Without a declared length the limit can only be applied while the body is being read.
      response.chunked = true;
      return response;
    };
    test_server::Server server(handler_);
    auto builder = test::builder_for(test::plain_http_config({server.url("/latest.json")}, key->public_key()))
                       .set_size_limits(default_release_limit, package.size());
    Events events;
    const auto result = download(find_update(server, "/setup.exe", &builder), events);
    if (one_more) {
      EXPECT_EQ(result.error().kind(), ErrorKind::ResponseTooLarge);
      // How the body is split into chunks is up to the transport, so only the upper bound is
      // fixed: the byte past the limit is not reported.
      EXPECT_LE(events.bytes(), package.size());
      EXPECT_EQ(events.finished, 0);
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
    for (const auto& chunk : events.chunks) EXPECT_EQ(chunk.second, std::nullopt);
  }
}

// An empty body is a completed transfer: no chunk callback, one finish callback, then a signature
// that does not match zero bytes.
TEST_F(UpdateDownload, EmptyBodyReachesTheSignatureCheck) {
  handler_ = [](const Request&) { return Response{}; };
  test_server::Server server(handler_);
  Events events;
  const auto result = download(find_update(server, "/setup.exe"), events);
  EXPECT_EQ(result.error().kind(), ErrorKind::SignatureCheck);
  EXPECT_TRUE(events.chunks.empty());
  EXPECT_EQ(events.finished, 1);
}

TEST_F(UpdateDownload, CancelMidBodyEndsWithoutFurtherCallbacks) {
  handler_ = [](const Request& request) {
    auto response = test_server::serve_bytes(request, package);
    response.stall_after = 1000;
    return response;
  };
  test_server::Server server(handler_);
  const auto update = find_update(server, "/setup.exe");
  launcher::runtime::StopSignal stop;
  // The stop is requested only once the server reports a stalled response, so the cancel falls in
  // the middle of the body and not before the transfer.
  std::thread canceller([&] {
    if (server.wait_for_stalled(1)) stop.request_stop();
  });
  Events events;
  const auto result = download(update, events, stop);
  canceller.join();
  // Released after `download` has returned; earlier, the rest of the body could arrive and the
  // transfer could complete instead of being cancelled.
  server.release_stalls();
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
  EXPECT_LE(events.bytes(), 1000u);
  EXPECT_EQ(events.finished, 0);
}

TEST_F(UpdateDownload, UpdatesOwnAcceptHeaderIsSent) {
  handler_ = [](const Request& request) { return test_server::serve_bytes(request, package); };
  test_server::Server server(handler_);
  auto update = find_update(server, "/setup.exe");
  // The update's own header takes the place of the default `application/octet-stream`; the
  // differing case of the name does not matter.
  update.context.headers = {{"Accept", "application/x-msdownload"}};
  Events events;
  EXPECT_TRUE(download(update, events));
  EXPECT_EQ(server.requests().back().header("accept"), "application/x-msdownload");
}

TEST_F(UpdateDownload, RedirectIsRefusedUnderTheApplicationsSettings) {
  const launcher::test::TempFolder dir("updater-dl-ca");
  const auto ca = test_server::make_test_ca(dir.path());
  handler_ = [](const Request&) { return Response::redirect(302, "/elsewhere.exe"); };
  test_server::Server server(handler_, ca);
  auto config = *Config::from_json({{"endpoints", {server.url("/latest.json")}}, {"pubkey", key->public_key()}});
  auto builder = test::builder_for(config).set_client_settings([&](ClientConfig client) {
    // The application's settings are applied first and the test CA is added after them, so the
    // test server's certificate can be verified while the remaining settings stay as the
    // application has them.
    client = configure_update_client(std::move(client));
    client.ca_file = ca.ca_certificate;
    return client;
  });
  Events events;
  const auto result = download(find_update(server, "/setup.exe", &builder), events);
  // The redirect is not followed: the 302 itself is reported as the failed status.
  EXPECT_EQ(result.error().display(), "`Download request failed with status: 302 Found`");
}

TEST_F(UpdateDownload, HttpsOnlyRefusesPlainHttpBeforeConnecting) {
  handler_ = [](const Request& request) { return test_server::serve_bytes(request, package); };
  test_server::Server server(handler_);
  auto update = find_update(server, "/setup.exe");
  // Counted after the check, whose manifest request is already included.
  const auto requests_before = server.requests().size();
  // Set only now, because the check itself had to go over plain HTTP.
  update.context.client_settings = configure_update_client;
  Events events;
  EXPECT_EQ(download(update, events).error().kind(), ErrorKind::HttpClient);
  EXPECT_EQ(server.requests().size(), requests_before);
}

}  // namespace
}  // namespace updater
