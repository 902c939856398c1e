/*
 * Runs `Updater::check` against a local test server and compares both its outcome and the requests
 * the server recorded. The tests cover the order in which endpoints are tried and which error
 * survives, the filling of address placeholders, the manifest's limits, the platform and version
 * decisions, and the headers sent. Most use plain HTTP through the fixture's config; the last one
 * needs TLS because it applies the application's own client settings. Server handlers and hooks
 * capture locals by reference, so those locals must outlive the checks.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace updater {
namespace {

using test_server::Request;
using test_server::Response;

// Answers by path, so one server plays every endpoint of a sequence.
Response scripted(const Request& request, const std::string& manifest_text) {
  // The query is dropped before matching; without a "?" `find` gives `npos` and the whole target
  // is kept.
  const auto path = request.target.substr(0, request.target.find('?'));
  if (path == "/404") return Response::text(404, "missing");
  if (path == "/500") return Response::text(500, "broken");
  if (path == "/204") return Response::text(204, "");
  if (path == "/html") return Response::text(200, "<!doctype html><p>oi</p>", "text/html");
  if (path == "/not-a-manifest") return Response::json(R"({"ok": true})");
  // Any path not listed above gets the manifest, so tests can pick names such as /manifest freely.
  return Response::json(manifest_text);
}

// "update <version>", "none" or "error <kind number>".
std::string describe(const Outcome<std::optional<Update>>& result) {
  if (!result) return "error " + std::to_string(static_cast<int>(result.error().kind()));
  // The outer result tells failure from success, the inner optional whether there is an update.
  return *result ? "update " + (*result)->version : "none";
}

TEST(UpdateCheck, EndpointSequences) {
  const auto text = test::manifest("1.0.13", "https://u.example/setup.exe");
  test_server::Server server([&](const Request& request) { return scripted(request, text); });
  const auto refused = test::refused_url("/refused");
  const auto error = [](ErrorKind kind) { return "error " + std::to_string(static_cast<int>(kind)); };
  // A failed connection, a 404 or a 500 passes the turn to the next endpoint, as does JSON that is
  // no manifest. A 204 ends the check with no update, and a body that is not JSON ends it with an
  // error. When every endpoint fails, a connection or manifest error outranks a bad status, in
  // either order; bad statuses alone give NoRelease. The refused address never reaches the server
  // and so is missing from `asked`.
  const struct {
    std::vector<std::string> endpoints;
    std::string expected;
    std::vector<std::string> asked;  // paths the server saw, in order
  } cases[] = {
      {{refused, server.url("/manifest")}, "update 1.0.13", {"/manifest"}},
      {{server.url("/404"), server.url("/manifest")}, "update 1.0.13", {"/404", "/manifest"}},
      {{server.url("/404"), refused}, error(ErrorKind::HttpClient), {"/404"}},
      {{refused, server.url("/404")}, error(ErrorKind::HttpClient), {"/404"}},
      {{server.url("/500"), server.url("/500")}, error(ErrorKind::NoRelease), {"/500", "/500"}},
      {{server.url("/204"), server.url("/manifest")}, "none", {"/204"}},
      {{refused, server.url("/204")}, "none", {"/204"}},
      {{server.url("/html"), server.url("/manifest")}, error(ErrorKind::Json), {"/html"}},
      {{server.url("/not-a-manifest"), server.url("/404")}, error(ErrorKind::Json), {"/not-a-manifest", "/404"}},
      {{server.url("/not-a-manifest"), server.url("/manifest")}, "update 1.0.13", {"/not-a-manifest", "/manifest"}},
  };
  // The server's request list grows across all cases, so `seen` marks where the current case's
  // requests begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const auto updater = test::build(test::builder_for(test::plain_http_config(c.endpoints)));
    EXPECT_EQ(describe(updater.check()), c.expected) << c.endpoints.front() << " then " << c.endpoints.back();
    const auto requests = server.requests();
    std::vector<std::string> asked;
    for (; seen < requests.size(); ++seen) asked.push_back(requests[seen].target);
    EXPECT_EQ(asked, c.asked) << c.endpoints.front() << " then " << c.endpoints.back();
  }
}

// The first endpoint's manifest error must survive the 404 that follows. The message is compared
// because the kind alone would not show which field was missing.
TEST(UpdateCheck, ManifestErrorIsTheOneRemembered) {
  const auto text = test::manifest("1.0.13", "https://u.example/setup.exe");
  test_server::Server server([&](const Request& request) { return scripted(request, text); });
  const auto updater =
      test::build(test::builder_for(test::plain_http_config({server.url("/not-a-manifest"), server.url("/404")})));
  EXPECT_EQ(updater.check().error().display(), "missing field `version`");
}

TEST(UpdateCheck, PlaceholdersInPathAndQuery) {
  // The manifest offers 1.0.12, which is newer than none of the running versions below: 1.0.12+7
  // and 1.0.13-beta.1 both rank above it. The checks succeed without an update, and only the
  // requested address matters.
  test_server::Server server(
      [](const Request&) { return Response::json(test::manifest("1.0.12", "https://u.example/a")); });
  // Each occurrence of a known placeholder is replaced, and the "+" of a version is encoded as %2B
  // in path and query alike. An unknown placeholder stays, with its braces encoded as %7B and %7D,
  // and a name between braces that were already encoded is not replaced.
  const struct {
    std::string endpoint;
    const char* running;
    std::string target;
  } cases[] = {
      {"/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}", "1.0.12",
       "/update/windows/x86_64/1.0.12?bundle=nsis"},
      {"/update/{{current_version}}?v={{current_version}}", "1.0.12+7", "/update/1.0.12%2B7?v=1.0.12%2B7"},
      {"/u?t={{target}}&t2={{target}}", "1.0.13-beta.1", "/u?t=windows&t2=windows"},
      {"/{{unknown}}/%7Btarget%7D", "1.0.12", "/%7B%7Bunknown%7D%7D/%7Btarget%7D"},
  };
  for (const auto& c : cases) {
    const auto updater = test::build(test::builder_for(test::plain_http_config({server.url(c.endpoint)}), c.running));
    EXPECT_TRUE(updater.check()) << c.endpoint;
    EXPECT_EQ(server.requests().back().target, c.target) << c.endpoint;
  }
  const auto with_target = test::build(
      test::builder_for(test::plain_http_config({server.url("/{{target}}")})).set_target_override("linux-aarch64"));
  // The override fills the placeholder, but the manifest has no entry for that target. The
  // recorded request shows that the error comes after the manifest was fetched.
  EXPECT_EQ(with_target.check().error().kind(), ErrorKind::PlatformNotFound);
  EXPECT_EQ(server.requests().back().target, "/linux-aarch64");
}

TEST(UpdateCheck, ManifestSizeLimit) {
  // Equal to the default release limit of a built updater; these builders do not change it.
  constexpr std::size_t limit = 1024 * 1024;
  const auto base = test::manifest("1.0.13", "https://u.example/setup.exe");
  // A chunked answer carries no Content-Length, so its excess can only be noticed while reading; a
  // declared length can be refused beforehand.
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : {limit, limit + 1}) {
      // Trailing spaces are valid JSON whitespace, so the manifest still parses at exactly the
      // limit and one byte more changes nothing but the size.
      const auto body = base + std::string(size - base.size(), ' ');
      test_server::Server server([&](const Request&) {
        auto response = Response::json(body);
        response.chunked = chunked;
        return response;
      });
      const auto updater = test::build(test::builder_for(test::plain_http_config({server.url("/latest.json")})));
      const auto result = updater.check();
      if (size == limit) {
        EXPECT_TRUE(result && *result) << "chunked " << chunked;
      } else {
        ASSERT_FALSE(result) << "chunked " << chunked;
        EXPECT_EQ(result.error().display(), "Update response exceeds the 1048576 byte limit");
      }
    }
  }
}

TEST(UpdateCheck, RefusesManifestsNestedTooDeep) {
  // These 400,000 bytes stay below the 1 MiB limit, so the expected Json error has to come from
  // reading the content, not from its size. Depth matters because a reader that recurses once per
  // level can exhaust the stack.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  test_server::Server server([&](const Request&) { return Response::json(deep); });
  const auto updater = test::build(test::builder_for(test::plain_http_config({server.url("/latest.json")})));
  EXPECT_EQ(updater.check().error().kind(), ErrorKind::Json);
}

// 1.0.11 is older than the running 1.0.12, so a version check done first would report no update.
// The error shows that the platform is looked up before that. Without a target override the kind
// is PlatformsNotFound, not the PlatformNotFound seen with one.
TEST(UpdateCheck, PlatformIsCheckedEvenWithoutAnUpdate) {
  test_server::Server server([](const Request&) {
    return Response::json(
        R"({"version": "1.0.11", "platforms": {"linux-x86_64": {"url": "https://u.example/a", "signature": "s"}}})");
  });
  const auto updater = test::build(test::builder_for(test::plain_http_config({server.url("/")})));
  EXPECT_EQ(updater.check().error().kind(), ErrorKind::PlatformsNotFound);
}

// The manifest offers a downgrade, 1.0.11 against 1.0.12: refused by default and offered once any
// version change is allowed. A custom rule replaces the default comparison.
TEST(UpdateCheck, VersionRuleDecidesOnce) {
  test_server::Server server(
      [](const Request&) { return Response::json(test::manifest("1.0.11", "https://u.example/a")); });
  const auto config = test::plain_http_config({server.url("/")});
  EXPECT_EQ(describe(test::build(test::builder_for(config)).check()), "none");
  EXPECT_EQ(describe(test::build(test::builder_for(config).allow_any_version_change()).check()), "update 1.0.11");
  int calls = 0;
  const auto counted =
      test::build(test::builder_for(config).set_version_rule([&](const Version&, const RemoteRelease&) {
        // The counter catches a rule consulted more than once in a single check, which matters for
        // rules with side effects.
        ++calls;
        return false;
      }));
  EXPECT_EQ(describe(counted.check()), "none");
  EXPECT_EQ(calls, 1);
}

TEST(UpdateCheck, UpdateCarriesTheReleaseAndTheUpdatersHeaders) {
  test_server::Server server(
      [](const Request&) { return Response::json(test::manifest("v1.0.13", "https://u.example/a.exe", "sig")); });
  // The leading "v" is left out of `update.version`, while `raw_manifest` keeps the text as it was
  // sent.
  const auto config = test::plain_http_config({server.url("/")});
  const auto updater = test::build(
      *test::builder_for(config).set_request_timeout(std::chrono::seconds(30)).set_header("X-Channel", "stable"));
  // One dereference takes the value out of the outcome, the other the update out of the optional.
  const auto update = **updater.check();
  EXPECT_EQ(update.current_version, "1.0.12");
  EXPECT_EQ(update.version, "1.0.13");
  EXPECT_EQ(update.notes, "Correções");
  EXPECT_EQ(update.date, "2026-05-01T12:00:00Z");
  EXPECT_EQ(update.download_url.href(), "https://u.example/a.exe");
  EXPECT_EQ(update.signature, "sig");
  EXPECT_EQ(update.target, "windows");
  EXPECT_EQ(update.raw_manifest.at("version"), "v1.0.13");
  // The 30 seconds set on the updater do not carry over to the update's context, whereas the
  // configured headers do.
  EXPECT_EQ(update.context.request_timeout, std::nullopt);
  EXPECT_EQ(update.context.headers, (Headers{{"X-Channel", "stable"}}));
  const auto request = server.requests().back();
  // The Accept header is added for the request alone; the update's headers above do not contain
  // it.
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("x-channel"), "stable");
  EXPECT_EQ(request.header("user-agent"), "launcher-updater/2.13.0");

  // A caller's Accept header is kept even in lower case. Both spellings are counted below, so a
  // second header added beside it would show.
  const auto own_accept = test::build(test::builder_for(config).replace_headers({{"accept", "text/x"}}));
  EXPECT_TRUE(own_accept.check());
  const auto headers = server.requests().back().headers;
  EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                          [](const auto& h) { return h.first == "accept" || h.first == "Accept"; }),
            1);
  EXPECT_EQ(server.requests().back().header("accept"), "text/x");
}

// Accepting invalid certificates is a setting the HTTPS client refuses, so no client can be built.
// That ends the check with an error instead of passing to the next endpoint, and neither address
// is asked.
TEST(UpdateCheck, ClientThatCannotBeBuiltEndsTheCheck) {
  test_server::Server server(
      [](const Request&) { return Response::json(test::manifest("1.0.13", "https://u.example/a")); });
  auto config = test::plain_http_config({server.url("/a"), server.url("/b")});
  config.dangerous_accept_invalid_certs = true;
  const auto updater = test::build(test::builder_for(config));
  EXPECT_EQ(updater.check().error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(server.requests().empty());
}

// `configure_update_client` turns redirects off and allows only https, so the server needs a
// certificate, and the 302 counts as an unsuccessful status that sends the check on to the second
// endpoint.
TEST(UpdateCheck, RedirectIsAnotherUnsuccessfulStatusUnderTheApplicationsSettings) {
  // Declared before the server, so the folder with the certificate files is removed only after the
  // server is gone.
  const launcher::test::TempFolder dir("updater-ca");
  const auto ca = test_server::make_test_ca(dir.path());
  test_server::Server server(
      [](const Request& request) {
        if (request.target == "/moved") return Response::redirect(302, "/latest.json");
        return Response::json(test::manifest("1.0.13", "https://u.example/a.exe"));
      },
      ca);
  auto config =
      *Config::from_json({{"endpoints", {server.url("/moved"), server.url("/latest.json")}}, {"pubkey", "k"}});
  const auto updater = test::build(test::builder_for(config).set_client_settings([&](ClientConfig client) {
    client = configure_update_client(std::move(client));
    // The client has to trust the test's own authority, or the connection to the local server
    // would fail.
    client.ca_file = ca.ca_certificate;
    return client;
  }));
  EXPECT_EQ(describe(updater.check()), "update 1.0.13");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/moved");
}

}  // namespace
}  // namespace updater
