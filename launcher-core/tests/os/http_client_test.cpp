/*
 * Tests the HTTP client against a local server that runs inside the test. A handler scripts each
 * answer, such as a short body, a stall, a redirect or a TLS setup, and the server records the
 * requests it gets, so both ends can be checked. Sending returns once the head has arrived and the
 * body is read afterwards, so a failure can show up in either step. Where timing matters, the test
 * first waits until the server reports that it is stalled.
 */
#include "os/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_folder.hpp"
#include "test_server/server.hpp"

namespace launcher::http {
namespace {

using test_server::Response;
using test_server::Server;

// Throws if the client cannot be made, so a test that expects that failure calls Client::create
// itself.
Client make_client(ClientSettings settings = {}) { return Client::create(std::move(settings)).value(); }

Request get(const std::string& address, Headers headers = {}) {
  return {url::parse(address).value(), std::move(headers)};
}

// The whole body, or the failure that ended it.
Outcome<std::string> read_all(http::Response& response) {
  std::string body;
  // Returning true asks for the next chunk. On failure the bytes collected so far are dropped and
  // only the error is returned.
  auto read = response.read([&](std::string_view chunk) {
    body += chunk;
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return body;
}

// The i / 251 term shifts the pattern from block to block, so that bytes moved by 256 do not
// match: byte 0 is 0, while byte 256 is 1,792 + 1, which is 1 modulo 256.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(HttpClient, ResumesARangeWithItsValidator) {
  const auto bytes = payload(300'000);
  Server server([&](const test_server::Request& request) {
    return test_server::serve_bytes(request, bytes, {.etag = "\"v1\""});
  });
  const auto client = make_client();
  // The validator matches the resource, so the server sends the rest, bytes 100,000 to 299,999,
  // instead of the whole file.
  auto response =
      client.send(get(server.url("/file.bin"), {{"range", "bytes=100000-"}, {"if-range", "\"v1\""}})).value();

  EXPECT_EQ(response.status(), 206);
  // Header lookup ignores case: the name is asked for here in capitals and on the next line in
  // lower case.
  EXPECT_EQ(response.header("CONTENT-RANGE"), "bytes 100000-299999/300000");
  EXPECT_EQ(response.header("etag"), "\"v1\"");
  EXPECT_EQ(read_all(response).value(), bytes.substr(100'000));
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "GET");
  EXPECT_EQ(received.target, "/file.bin");
  EXPECT_EQ(received.header("range"), "bytes=100000-");
  EXPECT_EQ(received.header("if-range"), "\"v1\"");
  // The client adds no such header by itself, so it does not invite the server to compress the
  // body.
  EXPECT_EQ(received.header("accept-encoding"), std::nullopt);
}

// The helper other tests serve their files with answers ranges as a static file server does.
TEST(HttpClient, TestServerAnswersRangesLikeAFileServer) {
  struct Case {
    Headers request;
    test_server::Resource resource;
    int status;
    std::optional<std::string> content_range;
    std::size_t first, length;  // the part of the resource in the body
  };
  const std::string last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  const test_server::Resource plain{.etag = "\"v1\"", .last_modified = last_modified};
  const test_server::Resource ignores_if_range{.etag = "\"v1\"", .honour_if_range = false};
  const test_server::Resource ignores_range{.etag = "\"v1\"", .honour_range = false};
  // The resource has 300 bytes. "bytes=-50" asks for the last 50, from 250 on, and "bytes=300-"
  // starts just past the end, which gives 416 and no body. When the if-range validator does not
  // match, the range is dropped and the whole resource is sent with status 200.
  const Case cases[] = {
      {{}, plain, 200, std::nullopt, 0, 300},
      {{{"range", "bytes=100-"}}, plain, 206, "bytes 100-299/300", 100, 200},
      {{{"range", "bytes=100-199"}}, plain, 206, "bytes 100-199/300", 100, 100},
      {{{"range", "bytes=-50"}}, plain, 206, "bytes 250-299/300", 250, 50},
      {{{"range", "bytes=300-"}}, plain, 416, "bytes */300", 0, 0},
      {{{"range", "bytes=100-"}, {"if-range", "\"v1\""}}, plain, 206, "bytes 100-299/300", 100, 200},
      {{{"range", "bytes=100-"}, {"if-range", last_modified}}, plain, 206, "bytes 100-299/300", 100, 200},
      {{{"range", "bytes=100-"}, {"if-range", "\"v0\""}}, plain, 200, std::nullopt, 0, 300},
      {{{"range", "bytes=100-"}, {"if-range", "\"v0\""}}, ignores_if_range, 206, "bytes 100-299/300", 100, 200},
      {{{"range", "bytes=100-"}}, ignores_range, 200, std::nullopt, 0, 300},
  };
  const auto bytes = payload(300);
  const auto client = make_client();
  for (const auto& c : cases) {
    Server server(
        [&](const test_server::Request& request) { return test_server::serve_bytes(request, bytes, c.resource); });
    auto response = client.send(get(server.url(), c.request)).value();
    // Labels a failure with the value of the case's last header. The first case has no headers,
    // and back() must not be called on an empty list.
    const auto where = c.request.empty() ? "no range" : c.request.back().second;
    EXPECT_EQ(response.status(), c.status) << where;
    EXPECT_EQ(response.header("content-range"), c.content_range) << where;
    EXPECT_EQ(response.header("etag"), "\"v1\"") << where;
    // Compares inside EXPECT_TRUE so that a mismatch does not print the binary bodies.
    EXPECT_TRUE(read_all(response).value() == bytes.substr(c.first, c.length)) << where;
  }
}

TEST(HttpClient, DeliversBodiesAsFramedWithoutDecodingThem) {
  struct Case {
    const char* name;
    Response answer;
    std::string body;                    // what the client reads before the end or the failure
    std::optional<FailureKind> failure;  // how the body ends
  };
  const auto bytes = payload(3'000'000);  // many receive buffers
  // Builds an answer with the shared body and lets the caller change one thing, so each row shows
  // only what sets it apart.
  auto answer = [&](auto change) {
    Response response;
    response.body = bytes;
    change(response);
    return response;
  };
  // The gzip row labels plain bytes as gzip, so a client that tried to decode them would fail. The
  // short rows deliver 1,000,000 of 3,000,000 bytes, and the missing rest is noticed because a
  // length or chunked framing tells the client where the body should end.
  const Case cases[] = {
      {"content length", answer([](Response&) {}), bytes, std::nullopt},
      {"chunked", answer([](Response& r) { r.chunked = true; }), bytes, std::nullopt},
      {"until close", answer([](Response& r) { r.close_delimited = true; }), bytes, std::nullopt},
      {"gzip stays encoded", answer([](Response& r) { r.header("Content-Encoding", "gzip"); }), bytes, std::nullopt},
      {"cut short", answer([](Response& r) { r.cut_after = 1'000'000; }), bytes.substr(0, 1'000'000),
       FailureKind::body},
      {"chunked cut short", answer([](Response& r) { r.chunked = true, r.cut_after = 1'000'000; }),
       bytes.substr(0, 1'000'000), FailureKind::body},
      {"empty", Response::text(200, ""), "", std::nullopt},
  };
  for (const auto& c : cases) {
    Server server([&](const test_server::Request&) { return c.answer; });
    // The client is a temporary that is gone before the body is read, so the response has to work
    // without it.
    auto response = make_client().send(get(server.url())).value();
    std::string body;
    const auto read = response.read([&](std::string_view chunk) {
      body += chunk;
      return true;
    });
    // The sizes are compared first because they make a readable message; the next line compares
    // the bytes without printing them.
    EXPECT_EQ(body.size(), c.body.size()) << c.name;
    EXPECT_TRUE(body == c.body) << c.name;
    if (c.failure) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().kind, *c.failure) << c.name;
      // Asking again after the failure gives the same kind of error, not a normal end of the body.
      EXPECT_EQ(response.next_chunk().error().kind, *c.failure) << c.name << ": a failure is sticky";
    } else {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().detail;
    }
  }
}

TEST(HttpClient, SendsHeadersAsGivenAndRefusesOnesThatWouldSplit) {
  Server server([](const test_server::Request&) { return Response::text(200, "ok"); });
  const auto client = make_client();
  // Quotes and spaces pass through unchanged, and a header with an empty value is sent as empty,
  // not left out.
  ASSERT_TRUE(client.send(get(server.url(), {{"if-none-match", "\"a b\""}, {"x-empty", ""}})).has_value());
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.header("if-none-match"), "\"a b\"");
  EXPECT_EQ(received.header("x-empty"), "");

  // A line break in a value would end the header and start another one. A name with a space and an
  // empty name are not valid header names. All three are refused before anything is sent, so the
  // server still counts one request at the end.
  const Headers refused[] = {{{"if-range", "\"v1\"\r\nx-injected: 1"}}, {{"bad name", "1"}}, {{"", "1"}}};
  for (const auto& headers : refused) {
    const auto sent = client.send(get(server.url(), headers));
    ASSERT_FALSE(sent.has_value()) << headers[0].first;
    EXPECT_EQ(sent.error().kind, FailureKind::request);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// Found by the response fuzz target: a CR that ends no line reaches no caller inside a header, and a
// folded line that continues an empty value adds no leading space.
TEST(HttpClient, ReadsBareCarriageReturnsAndFoldedLinesAsSpaces) {
  // In the first value the lone CR becomes a space. In the second the CRs stand at the ends and
  // are trimmed away. The third is empty before its folded line, so only "30" remains, and in the
  // fourth the fold and its tab become one space.
  Server server([](const test_server::Request&) {
    return Response::text(200, "ok")
        .header("Content-Range", "bytes 0-1/2\r&")
        .header("X-Tail", "\r1\r")
        .header("Retry-After", "\r\n  30")
        .header("X-Folded", "a\r\n\tb");
  });
  const auto response = make_client().send(get(server.url())).value();
  EXPECT_EQ(response.header("content-range"), "bytes 0-1/2 &");
  EXPECT_EQ(response.header("x-tail"), "1");
  EXPECT_EQ(response.header("retry-after"), "30");
  EXPECT_EQ(response.header("x-folded"), "a b");
}

TEST(HttpClient, ABodyReaderCanStopTheRead) {
  Server server([&](const test_server::Request&) { return Response::text(200, payload(10'000)); });
  auto response = make_client().send(get(server.url())).value();
  // A callback that returns false ends the read with its own kind of failure, so a caller can tell
  // its own stop from a broken body.
  EXPECT_EQ(response.read([](std::string_view) { return false; }).error().kind, FailureKind::aborted);
}

TEST(HttpClient, AStalledBodyEndsInAnInactivityTimeout) {
  Server server([&](const test_server::Request&) {
    auto response = Response::text(200, payload(10'000));
    response.stall_after = 1000;
    return response;
  });
  // The limit covers the time without new data. The head and the first 1,000 bytes arrive, so
  // sending succeeds and the read is what times out.
  auto response = make_client({.read_timeout = std::chrono::milliseconds(500)}).send(get(server.url())).value();
  // Without this wait the count of 1,000 bytes below would depend on how fast the server gets
  // there.
  ASSERT_TRUE(server.wait_for_stalled(1));  // the first 1000 bytes are on their way
  std::string body;
  const auto read = response.read([&](std::string_view chunk) {
    body += chunk;
    return true;
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FailureKind::timeout);
  EXPECT_EQ(body.size(), 1000u);
  EXPECT_EQ(server.stalled(), 1u) << "the client gave up while the server still held the body back";
}

TEST(HttpClient, TimeOutsEndAWaitForTheHead) {
  Server server([&](const test_server::Request&) {
    auto response = Response::text(200, "late");
    response.stall_before_head = true;
    return response;
  });
  // Each case sets one limit only, to show that either is enough to end the wait. No head ever
  // arrives, so it is the send that fails.
  const ClientSettings cases[] = {
      {.read_timeout = std::chrono::milliseconds(100)},
      {.total_timeout = std::chrono::milliseconds(100)},
  };
  for (const auto& settings : cases) {
    const auto sent = make_client(settings).send(get(server.url()));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, FailureKind::timeout);
  }
}

TEST(HttpClient, ARefusedConnectionIsAConnectFailure) {
  // The port comes from a server that is destroyed at the closing brace, so nothing listens there
  // when the client connects.
  std::uint16_t closed_port;
  {
    Server gone([](const test_server::Request&) { return Response{}; });
    closed_port = gone.port();
  }
  const auto sent = make_client().send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, FailureKind::connect);
}

TEST(HttpClient, RedirectsAreHandedToThePolicyHopByHop) {
  Server server([](const test_server::Request& request) {
    if (request.target == "/a") return Response::redirect(302, "/b?x=1");
    // A relative target, resolved against "/b?x=1": the last path segment is replaced and the
    // query dropped, which gives "/c".
    if (request.target == "/b?x=1") return Response::redirect(307, "c");
    return Response::text(200, "arrived " + request.target);
  });
  std::vector<std::pair<std::string, std::size_t>> asked;  // each target with the length of its chain
  auto follow_two = [&](const url::Url& next, const std::vector<url::Url>& visited) {
    asked.emplace_back(next.href(), visited.size());
    // The chain includes the address first asked for, so its length is 1 at the first redirect and
    // 2 at the second. Both are followed, and a third would be refused.
    return visited.size() < 3;
  };
  auto response = make_client({.redirect_policy = follow_two})
                      .send(get(server.url("/a"), {{"authorization", "Bearer secret"}}))
                      .value();
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(read_all(response).value(), "arrived /c");
  EXPECT_EQ(response.url().href(), server.url("/c"));
  const std::vector<std::pair<std::string, std::size_t>> expected{{server.url("/b?x=1"), 1}, {server.url("/c"), 2}};
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(server.requests().at(2).header("authorization"), "Bearer secret") << "same origin keeps it";

  const auto refused = make_client({.redirect_policy = [](auto&, auto&) { return false; }}).send(get(server.url("/a")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::redirect);
  // The first chain made three requests and the refused one only asked for "/a", which makes four.
  EXPECT_EQ(server.requests().size(), 4u) << "a refused hop is never requested";

  // Each answer leads to another redirect, so only a limit of the client's own can end this.
  Server loop([](const test_server::Request&) { return Response::redirect(302, "/again"); });
  const auto endless = make_client({.redirect_policy = [](auto&, auto&) { return true; }}).send(get(loop.url()));
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().kind, FailureKind::redirect) << "even a policy that accepts everything ends somewhere";

  // Without a policy the redirect is not an error; it comes back as an ordinary response with its
  // location header.
  auto unfollowed = make_client().send(get(server.url("/a"))).value();
  EXPECT_EQ(unfollowed.status(), 302);
  EXPECT_EQ(unfollowed.header("location"), "/b?x=1");
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  Server target([](const test_server::Request&) { return Response::text(200, "ok"); });
  // Both servers run on the same host, and the different port alone makes this another origin. The
  // authorization header is dropped there, while accept is sent along.
  Server origin([&](const test_server::Request&) { return Response::redirect(302, target.url("/t")); });
  const auto follow = [](auto&, auto&) { return true; };
  auto response = make_client({.redirect_policy = follow})
                      .send(get(origin.url(), {{"Authorization", "Bearer secret"}, {"accept", "application/json"}}))
                      .value();
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(target.requests().at(0).header("authorization"), std::nullopt);
  EXPECT_EQ(target.requests().at(0).header("accept"), "application/json");
}

TEST(HttpClient, AStopEndsEveryWaitAtOnce) {
  for (const bool in_body : {false, true}) {
    Server server([&](const test_server::Request&) {
      auto response = Response::text(200, payload(10'000));
      // One round stalls after 10 body bytes and the other before the head, so the stop has to
      // interrupt the read in the first and the send in the second.
      if (in_body) response.stall_after = 10;
      response.stall_before_head = !in_body;
      return response;
    });
    const auto client = make_client();
    runtime::StopSignal stop;
    // The request runs on another thread because it blocks until this thread asks for the stop.
    auto outcome = std::async(std::launch::async, [&]() -> Outcome<std::string> {
      // The signal is passed to the send only, yet it also ends the later read of the body, so it
      // has to stay in force for the response.
      auto response = client.send(get(server.url()), stop);
      if (!response) return std::unexpected(response.error());
      return read_all(*response);
    });
    // Makes sure that the stop lands during the wait and not before the request has begun.
    ASSERT_TRUE(server.wait_for_stalled(1));
    stop.request_stop();
    const auto ended = outcome.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, FailureKind::cancelled);
    EXPECT_EQ(server.stalled(), 1u) << "the client returned while the server was still stalled";
  }
}

TEST(HttpClient, SharesConnectionsBetweenRequestsOfOneClient) {
  for (const std::size_t threads : {1u, 6u}) {
    Server server([](const test_server::Request&) { return Response::text(200, "again"); });
    const auto client = make_client();
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto response = client.send(get(server.url())).value();
          // The body is read to its end each time, since a connection can carry the next request
          // only when the previous answer is finished.
          EXPECT_EQ(read_all(response).value(), "again");
        }
      });
    }
    for (auto& worker : workers) worker.join();
    std::size_t connections = 0;
    // Connections are numbered from 0, so the highest number plus one is how many were opened. One
    // thread must send its 10 requests over a single connection, and six threads may use up to six
    // for 60 requests.
    for (const auto& request : server.requests()) connections = std::max(connections, request.connection + 1);
    EXPECT_LE(connections, threads) << "at most one connection per thread that was sending at the same time";
  }
}

TEST(HttpClient, TrustsATlsServerOnlyThroughTheTestCa) {
  const test::TempFolder dir("launcher-http");
  const auto ca = test_server::make_test_ca(dir.path());
  const auto bytes = payload(3'000'000);
  Server server([&](const test_server::Request&) { return Response::text(200, bytes); }, ca);
  const auto port = std::to_string(server.port());
  const auto address = "https://localhost:" + port + "/";
  const std::vector<std::string> resolve{"localhost:" + port + ":127.0.0.1"};

  auto trusted = make_client({.ca_file = ca.ca_certificate, .resolve = resolve}).send(get(address)).value();
  EXPECT_TRUE(read_all(trusted).value() == bytes);
  auto by_address = make_client({.ca_file = ca.ca_certificate}).send(get(server.url())).value();
  EXPECT_EQ(by_address.status(), 200) << "the certificate names 127.0.0.1 as well";

  // The same request without the test CA: the connection is made, but the certificate has no known
  // issuer.
  const auto untrusted = make_client({.resolve = resolve}).send(get(address));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, FailureKind::certificate);
}

// An extra CA joins the certificates the client trusts anyway: the system's, or here the test CA that
// stands in for them.
TEST(HttpClient, TrustsAnExtraCaBesideTheOthers) {
  const test::TempFolder dir("launcher-http");
  // One CA goes in as the base, one as the extra, and the third is given to no client, so its
  // server must be refused.
  std::vector<test_server::TestCa> cas;
  for (const char* name : {"base", "extra", "other"}) {
    std::filesystem::create_directories(dir.path() / name);
    cas.push_back(test_server::make_test_ca(dir.path() / name));
  }
  const auto answer = [](const test_server::Request&) { return Response::text(200, "trusted"); };
  const Server base(answer, cas[0]);
  const Server extra(answer, cas[1]);
  const Server other(answer, cas[2]);

  const auto both = make_client({.ca_file = cas[0].ca_certificate, .extra_ca_file = cas[1].ca_certificate});
  for (const Server* server : {&base, &extra}) {
    auto response = both.send(get(server->url())).value();
    EXPECT_EQ(read_all(response).value(), "trusted");
  }
  const auto refused = both.send(get(other.url()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::certificate);
  // With no base file given, the extra CA has to be enough on its own for a server the system does
  // not know.
  auto beside_the_system = make_client({.extra_ca_file = cas[1].ca_certificate}).send(get(extra.url())).value();
  EXPECT_EQ(beside_the_system.status(), 200);

  // A file without a certificate, a damaged one, or none at all: the client is not made.
  const auto damaged = dir.path() / "damaged.pem";
  {
    std::ofstream out(damaged);
    out << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  }
  // The first of these is a readable PEM file that holds a key and no certificate. All three fail
  // when the client is made, not at its first request.
  for (const auto& file : {cas[0].server_key, damaged, dir.path() / "missing.pem"}) {
    SCOPED_TRACE(file.string());
    const auto made = Client::create({.extra_ca_file = file});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, FailureKind::request);
  }
}

TEST(HttpClient, RefusesAServerThatSpeaksNothingNewerThanTls11) {
  const test::TempFolder dir("launcher-http");
  const auto ca = test_server::make_test_ca(dir.path());
  // The last argument limits the server to the old protocol versions.
  Server server([](const test_server::Request&) { return Response::text(200, "old"); }, ca, true);
  const auto refused = make_client({.ca_file = ca.ca_certificate}).send(get(server.url()));
  ASSERT_FALSE(refused.has_value());
  // The CA is known to the client, so the refusal is about the protocol and counts as a failure to
  // connect, not as one of the certificate.
  EXPECT_EQ(refused.error().kind, FailureKind::connect);
  // The handshake fails before any request is sent, so the server has recorded none.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace launcher::http
