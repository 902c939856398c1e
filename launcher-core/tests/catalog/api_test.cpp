/*
 * Checks the catalog API client in two layers. The first tests call its rules directly, mostly
 * through tables of input and verdict: which addresses and tokens a client can be created from,
 * how a request's address and headers are built, and how statuses, content types and credentials
 * are judged. The last two tests run verify_access over HTTP: a server hands out a prepared answer
 * or none in time, the client judges it, and the result code is compared, for the prepared answers
 * together with the request the server recorded. A new server per case keeps those records apart.
 */
#include "catalog/api.hpp"

#include <gtest/gtest.h>

#include "catalog/api_internal.hpp"
#include "support/catalog_server.hpp"

namespace launcher::api {
namespace {

using launcher::testing::client_for;
using launcher::testing::token;
using test_server::Response;
using test_server::Server;

// Folds success and failure into one string, so that a table can hold the expected outcome in a
// single column and a mismatch prints the two codes.
std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

TEST(ApiClient, BaseAddressRule) {
  struct Case {
    const char* address;
    bool accepted;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:8080", true, true},
      {"http://127.1.2.3", true, true},
      {"http://[::1]:9000/api-root", true, true},
      {"https://localhost", true, true},
      {"HTTPS://Catalog.Example.COM:443/", true, false},
      {"https://192.168.0.10", true, false},
      {"http://[::ffff:127.0.0.1]", false, false},
      {"http://192.168.0.10", false, false},
      {"http://localhost.example.com", false, false},
      {"https://catalog.example.com/?", false, false},
      {"https://catalog.example.com/?a=b", false, false},
      {"https://catalog.example.com/#", false, false},
      {"https://user@catalog.example.com/", false, false},
      {"https://:secret@catalog.example.com/", false, false},
      {"https://@catalog.example.com/", true, false},
      {"ftp://catalog.example.com/", false, false},
      {"catalog.example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto client = ApiClient::create(c.address, std::nullopt);
    ASSERT_EQ(client.has_value(), c.accepted);
    if (client) {
      EXPECT_EQ(client->local(), c.local);
    } else {
      EXPECT_EQ(client.error().code, codes::INVALID_API_URL);
    }
  }
  // The base is kept in canonical form: scheme and host in lower case, and 443 dropped because it
  // is the default port of https.
  EXPECT_EQ(ApiClient::create("HTTPS://Catalog.Example.COM:443/", token)->base().href(),
            "https://catalog.example.com/");
}

TEST(ApiClient, TokenForm) {
  // The refusals below rest on this shape: a prefix of 4 characters and a body of 43. Cutting at
  // 46 removes just the last character, so the variants ending in "+", "/" or "=" still have 47
  // characters and can only fail for the character itself.
  ASSERT_EQ(token.size(), 47u);
  const std::string body = token.substr(4);
  const std::string refused[] = {
      token.substr(0, 46),
      token + "A",
      "abc_" + body,
      "KVL_" + body,
      token.substr(0, 46) + "+",
      token.substr(0, 46) + "/",
      token.substr(0, 46) + "=",
      " " + token,
      token + " ",
      "",
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    // An empty string is a malformed token, not an absent one: only std::nullopt creates a client
    // without a token.
    const auto client = ApiClient::create("https://catalog.example.com", bad);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, codes::INVALID_ACCESS_TOKEN);
  }
  EXPECT_EQ(bearer_header(token).value(), "Bearer " + token);
}

TEST(ApiClient, RequestsBelowTheBaseAddress) {
  struct Case {
    const char* base;
    std::optional<std::string> key;
    const char* url;
  };
  // The second pair needs escaping in both halves. Form encoding turns "a b" into "a+b" and "c&d"
  // into "c%26d"; a bare "&" would start another parameter.
  const std::pair<std::string_view, std::string_view> platform[] = {{"platform", "windows-x86_64"}, {"a b", "c&d"}};
  const Case cases[] = {
      {"https://catalog.example.com", token,
       "https://catalog.example.com/api/catalog?platform=windows-x86_64&a+b=c%26d"},
      {"https://catalog.example.com///", token,
       "https://catalog.example.com/api/catalog?platform=windows-x86_64&a+b=c%26d"},
      {"https://catalog.example.com/v2/", token,
       "https://catalog.example.com/v2/api/catalog?platform=windows-x86_64&a+b=c%26d"},
      {"http://localhost:8080/v2", std::nullopt,
       "http://localhost:8080/v2/api/catalog?platform=windows-x86_64&a+b=c%26d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // The path is appended to the base, not resolved against it: with base ".../v2/" a resolved
    // "/api/catalog" would lose the "/v2". Trailing slashes of the base, however many, must not
    // double the separator.
    const auto request = ApiClient::create(c.base, c.key)->get_with_query("/api/catalog", platform).value();
    EXPECT_EQ(request.url.href(), c.url);
    http::Headers expected{{"Accept", "application/json"}};
    if (c.key) expected.emplace_back("authorization", "Bearer " + *c.key);
    // The whole header list is compared, so a client without a token must send Accept and nothing
    // else.
    EXPECT_EQ(request.headers, expected);
  }
  EXPECT_EQ(ApiClient::create("https://catalog.example.com/", token)->get("/api/access")->url.href(),
            "https://catalog.example.com/api/access");
}

TEST(ApiClient, RemoteServerGetsNoRequestWithoutCredential) {
  // Creating a remote client without a token succeeds; the refusal comes when a request is built.
  // verify_access must then return that same error, not a connection failure, which would mean
  // that it had tried the network.
  const auto client = ApiClient::create("https://catalog.example.com", std::nullopt).value();
  EXPECT_EQ(client.get("/api/catalog").error().code, codes::ACCESS_REQUIRED);
  EXPECT_EQ(code_of(client.verify_access()), codes::ACCESS_REQUIRED);
}

TEST(ApiClient, TrimBaseUrl) {
  // All trailing slashes go, not just one, and a text made of slashes alone becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example/", "https://a.example"},
      {"https://a.example/x//", "https://a.example/x"},
      {"https://a.example", "https://a.example"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_base_url(text), trimmed) << text;
}

TEST(ApiClient, StatusMappings) {
  EXPECT_EQ(access_status_error(401)->code, codes::ACCESS_REQUIRED);
  EXPECT_EQ(access_status_error(403)->code, codes::ACCESS_DENIED);
  // Only 401 and 403 have a meaning of their own. Every other status here gives no error, even
  // 500, so the caller must still judge the status itself, as verify_access does with
  // ACCESS_HTTP_ERROR.
  for (int status : {200, 304, 404, 500}) EXPECT_EQ(access_status_error(status), std::nullopt) << status;
  EXPECT_EQ(access_transport_error({http::FailureKind::timeout, ""}).code, codes::ACCESS_TIMEOUT);
  EXPECT_EQ(access_transport_error({http::FailureKind::connect, ""}).code, codes::ACCESS_CONNECTION);
  EXPECT_EQ(access_transport_error({http::FailureKind::body, ""}).message,
            access_transport_error({http::FailureKind::timeout, ""}).message);
}

TEST(ApiClient, JsonContentType) {
  // The media type is what stands before the semicolon, compared without regard to case or
  // surrounding blanks. It must match whole: "application/jsonx" only shares the beginning. A byte
  // outside ASCII spoils the value even when it sits in a parameter.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json\t;", true},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"text/html", false},
      {"", false},
      {std::nullopt, false},
      {"application/json; charset=\x80", false},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(is_json_content_type(value), json) << value.value_or("<none>");
}

TEST(ApiClient, CredentialRule) {
  // A fixed clock makes the expiry edge exact: an expiry equal to now is already refused, and one
  // a millisecond later is accepted.
  const auto now = *os::parse_rfc3339("2026-06-01T12:00:00+00:00");
  const AccessCredential good{"0f8fad5b-d9cb-469f-a165-70867728950e", "Casa", "2026-01-01T00:00:00Z", std::nullopt,
                              std::nullopt};
  struct Case {
    const char* what;
    AccessCredential credential;
    bool accepted;
  };
  // Copies the accepted record and changes one field, so that a refusal can only come from that
  // field.
  auto with = [&](auto change) {
    auto c = good;
    change(c);
    return c;
  };
  // A revocation counts as soon as the field is present, whatever its text or date. The label
  // limit is 120 characters, not bytes, and blanks around a label are tolerated if something else
  // remains. In the id, the version digit must be 4, while the variant digit is not checked:
  // "0165" passes.
  const Case cases[] = {
      {"well formed", good, true},
      {"expires later", with([](auto& c) { c.expires_at = "2026-06-01T12:00:00.001Z"; }), true},
      {"expires now", with([](auto& c) { c.expires_at = "2026-06-01T12:00:00Z"; }), false},
      {"expired", with([](auto& c) { c.expires_at = "2025-01-01T00:00:00Z"; }), false},
      {"expiry not a time", with([](auto& c) { c.expires_at = "amanhã"; }), false},
      {"revoked in the future", with([](auto& c) { c.revoked_at = "2030-01-01T00:00:00Z"; }), false},
      {"revoked with empty text", with([](auto& c) { c.revoked_at = ""; }), false},
      {"creation not a time", with([](auto& c) { c.created_at = "2026-01-01"; }), false},
      {"label of 120 characters in 180 bytes",
       with([](auto& c) { c.label = std::string(60, 'a') + testing::repeat("é", 60); }), true},
      {"label of 121 characters", with([](auto& c) { c.label = std::string(121, 'a'); }), false},
      {"label of spaces", with([](auto& c) { c.label = "  \t\u3000"; }), false},
      {"empty label", with([](auto& c) { c.label = ""; }), false},
      {"label padded with spaces", with([](auto& c) { c.label = "  Casa  "; }), true},
      {"label with a line break", with([](auto& c) { c.label = "Ca\nsa"; }), false},
      {"label with a C1 control", with([](auto& c) { c.label = "Ca\u0085sa"; }), false},
      {"id in upper case", with([](auto& c) { c.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }), false},
      {"id without hyphens", with([](auto& c) { c.id = "0f8fad5bd9cb469fa16570867728950e"; }), false},
      {"id of version 1", with([](auto& c) { c.id = "0f8fad5b-d9cb-169f-a165-70867728950e"; }), false},
      {"id with odd variant", with([](auto& c) { c.id = "0f8fad5b-d9cb-469f-0165-70867728950e"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_acceptable(c.credential, now), c.accepted) << c.what;
}

// The access check against a real server: every answer the check must tell apart.
TEST(ApiClient, VerifyAccessAnswers) {
  // Blanks after the JSON value are legal, so this body is valid at exactly 16384 bytes. One more
  // blank leaves the JSON just as valid, and only the size limit can refuse it.
  const std::string padded_local = [] {
    std::string body = R"({"mode":"local"})";
    return body + std::string(16'384 - body.size(), ' ');
  }();
  // Sends the same body with its length announced or in chunks, since the limit must hold both
  // when the size is known beforehand and when it only shows while reading.
  auto sized = [](std::string body, bool announce) {
    auto response = Response::json(std::move(body));
    response.chunked = !announce;
    return response;
  };
  struct Case {
    const char* what;
    Response answer;
    bool with_token;
    std::string code;
  };
  // The status is judged before the body: 500 with a JSON body is still an HTTP error, and so is
  // 204, although it is a success status. A "local" answer is valid only for a client without a
  // token; one that holds a token must be given a credential.
  const Case cases[] = {
      {"local mode to a local client", Response::json(R"({"mode":"local","extra":[1]})"), false, "ok"},
      {"local mode to a client with a token", Response::json(R"({"mode":"local"})"), true,
       codes::INVALID_ACCESS_RESPONSE},
      {"private credential", Response::json(testing::private_access_json()), true, "ok"},
      {"revoked credential",
       Response::json(testing::private_access_json(
           R"("label":"Casa","createdAt":"2026-01-01T00:00:00Z","revokedAt":"2026-02-01T00:00:00Z")")),
       true, codes::INVALID_ACCESS_RESPONSE},
      {"401", Response::text(401, ""), true, codes::ACCESS_REQUIRED},
      {"403", Response::text(403, ""), true, codes::ACCESS_DENIED},
      {"500", Response::text(500, "{}", "application/json"), true, codes::ACCESS_HTTP_ERROR},
      {"204", Response::text(204, ""), true, codes::ACCESS_HTTP_ERROR},
      {"302", Response::redirect(302, "/elsewhere"), true, codes::ACCESS_HTTP_ERROR},
      {"charset and case", Response::text(200, R"({"mode":"local"})", "APPLICATION/Json; charset=utf-8"), false, "ok"},
      {"html", Response::text(200, R"({"mode":"local"})", "text/html"), false, codes::INVALID_ACCESS_RESPONSE},
      {"no content type",
       [] {
         Response r;
         r.body = R"({"mode":"local"})";
         return r;
       }(),
       false, codes::INVALID_ACCESS_RESPONSE},
      {"not an access answer", Response::json(R"({"mode":"Local"})"), false, codes::INVALID_ACCESS_RESPONSE},
      {"trailing data", Response::json(R"({"mode":"local"} x)"), false, codes::INVALID_ACCESS_RESPONSE},
      {"16384 bytes announced", sized(padded_local, true), false, "ok"},
      {"16384 bytes streamed", sized(padded_local, false), false, "ok"},
      {"16385 bytes announced", sized(padded_local + " ", true), false, codes::INVALID_ACCESS_RESPONSE},
      {"16385 bytes streamed", sized(padded_local + " ", false), false, codes::INVALID_ACCESS_RESPONSE},
      {"announced length beyond the limit",
       [] {
         // The body is complete at 16 bytes, but 16385 are announced. The expected code is that of
         // an oversized answer and not the ACCESS_CONNECTION of the short body below, so the
         // announced length alone must decide.
         auto r = Response::json(R"({"mode":"local"})");
         r.content_length = 16'385;
         r.cut_after = 16;
         return r;
       }(),
       false, codes::INVALID_ACCESS_RESPONSE},
      {"body cut short",
       [] {
         auto r = Response::json(R"({"mode":"local"})");
         r.content_length = 100;
         r.cut_after = 5;
         return r;
       }(),
       false, codes::ACCESS_CONNECTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server([&](const test_server::Request&) { return c.answer; });
    const auto client = client_for(server.url(), c.with_token ? std::optional(token) : std::nullopt);
    const auto result = client.verify_access();
    EXPECT_EQ(code_of(result), c.code);
    // Only this error carries the status number in its message, so the text is checked for 500,
    // 204 and 302.
    if (c.code == codes::ACCESS_HTTP_ERROR) {
      EXPECT_EQ(result.error().message,
                "O servidor respondeu com HTTP " + std::to_string(c.answer.status) + " ao verificar o acesso.");
    }
    // Looking at the recorded requests catches what the result code cannot show, such as a second
    // request that ended in the same code.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << "a redirect was followed or the check was repeated";
    EXPECT_EQ(requests[0].target, "/api/access");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), c.with_token ? std::optional("Bearer " + token) : std::nullopt);
  }
}

TEST(ApiClient, VerifyAccessTransportFailures) {
  // The answer itself would be accepted, so only the wait before its head can make the check fail.
  Server stalled([](const test_server::Request&) {
    Response r = Response::json(R"({"mode":"local"})");
    r.stall_before_head = true;
    return r;
  });
  EXPECT_EQ(code_of(client_for(stalled.url(), std::nullopt, testing::impatient).verify_access()),
            codes::ACCESS_TIMEOUT);
  const auto refused = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  EXPECT_EQ(code_of(client_for(refused).verify_access()), codes::ACCESS_CONNECTION);
}

}  // namespace
}  // namespace launcher::api
