/*
 * Exercises the rules for install manifests and the HTTP call that fetches them. The validation
 * test starts from a manifest known to be good, applies one change per row and compares the
 * resulting code; the address and equality tests also work on plain values. The fetch tests run
 * against a local server that returns a scripted answer, and check both the result and the
 * requests the server recorded. The struct from valid_manifest() and the JSON from manifest_json()
 * describe nearly the same manifest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "queue/download_http.hpp"
#include "support/catalog_server.hpp"

namespace launcher::download_http {
namespace {

using test_server::Response;
using test_server::Server;

constexpr char game_id[] = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
// A double holds every integer up to 2^53 exactly but not 2^53 + 1. The largest size the cases
// accept is one below this value.
constexpr std::uint64_t two_53 = std::uint64_t{1} << 53;

// The size of 100 and the digest of 64 lower-case hex digits pass validation, so a case overwrites
// just the field it tests. The file name also becomes the end of the address.
InstallArtifact artifact(std::string id, std::string file_name, ArchiveFormat format = ArchiveFormat::raw) {
  return {std::move(id), "https://cdn.example.com/" + file_name, file_name, format, 100, std::string(64, 'a')};
}

// The single raw artifact has the same name as the entry point. A case that renames one must
// rename the other, or that mismatch could cause the failure instead of the rule under test.
InstallManifest valid_manifest() {
  return {1, game_id, "snes", std::string(64, '0'), {artifact("rom", "Jogo.sfc")}, "Jogo.sfc", 1000};
}

// Folds success into "ok" so that one table column can hold either outcome.
std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

TEST(InstallManifestRules, Validation) {
  using Change = std::function<void(InstallManifest&)>;
  // Gives each artifact its own id and name (a0 with f0, a1 with f1), so that the count is the
  // only rule a long list can break.
  auto artifacts = [](std::size_t count) {
    std::vector<InstallArtifact> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(artifact("a" + std::to_string(i), "f" + std::to_string(i)));
    // A raw artifact has to match the entry point, so the first takes its name. at() throws if
    // count is 0.
    list.at(0).file_name = "Jogo.sfc";
    return list;
  };
  auto sized = [](std::optional<std::uint64_t> first, std::optional<std::uint64_t> second) {
    // Captures by copy, because the returned lambda runs after the sized() call has ended and its
    // parameters are gone.
    return [=](InstallManifest& m) {
      m.artifacts = {artifact("a", "Jogo.sfc"), artifact("b", "b.bin")};
      m.artifacts[0].size_bytes = first;
      m.artifacts[1].size_bytes = second;
    };
  };
  struct Case {
    const char* what;
    Change change;
    const char* code;
  };
  // Limits are tried on both sides: 32 artifacts pass and 33 fail, 2^38 expanded bytes pass and
  // one more fails, an id of 64 bytes passes and 65 fails. Declared sizes are also added up: 2^53
  // - 1 passes beside an absent size, but with a second size of 1 the sum reaches 2^53 and is
  // refused.
  const Case cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"game id in upper case", [](auto& m) { m.game_id = "6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"; }, "ok"},
      {"game id without hyphens", [](auto& m) { m.game_id = "6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b"; },
       codes::INVALID_MANIFEST},
      {"game id in braces", [](auto& m) { m.game_id = std::string("{") + game_id + "}"; }, codes::INVALID_MANIFEST},
      {"schema version 2", [](auto& m) { m.schema_version = 2; }, codes::INVALID_MANIFEST},
      {"unknown console", [](auto& m) { m.console_slug = "SNES"; }, codes::INVALID_MANIFEST},
      {"revision in upper case", [](auto& m) { m.revision = std::string(64, 'A'); }, codes::INVALID_MANIFEST},
      {"revision of 63 digits", [](auto& m) { m.revision = std::string(63, 'a'); }, codes::INVALID_MANIFEST},
      {"32 artifacts", [&](auto& m) { m.artifacts = artifacts(32); }, "ok"},
      {"33 artifacts", [&](auto& m) { m.artifacts = artifacts(33); }, codes::INVALID_MANIFEST},
      {"no artifact", [](auto& m) { m.artifacts.clear(); }, codes::INVALID_MANIFEST},
      {"2^38 expanded bytes", [](auto& m) { m.max_expanded_bytes = std::uint64_t{1} << 38; }, "ok"},
      {"2^38+1 expanded bytes", [](auto& m) { m.max_expanded_bytes = (std::uint64_t{1} << 38) + 1; },
       codes::INVALID_MANIFEST},
      {"no expanded bytes", [](auto& m) { m.max_expanded_bytes = 0; }, codes::INVALID_MANIFEST},
      {"entry point with a backslash", [](auto& m) { m.entrypoint = "a\\b"; }, codes::INVALID_INSTALLATION_PATH},
      {"size 2^53-1", sized(two_53 - 1, std::nullopt), "ok"},
      {"sizes adding up to 2^53", sized(two_53 - 1, 1), codes::INVALID_MANIFEST},
      {"size 0", sized(0, std::nullopt), codes::INVALID_MANIFEST},
      {"size 2^53", sized(two_53, std::nullopt), codes::INVALID_MANIFEST},
      {"digest in upper case", [](auto& m) { m.artifacts[0].sha256 = std::string(64, 'A'); }, codes::INVALID_MANIFEST},
      {"no size and no digest",
       [](auto& m) {
         // An absent size is not the same as a size of 0, which an earlier row expects to be
         // refused.
         m.artifacts[0].size_bytes.reset();
         m.artifacts[0].sha256.reset();
       },
       "ok"},
      {"names differing in case", [](auto& m) { m.artifacts.push_back(artifact("b", "JOGO.SFC")); },
       codes::INVALID_MANIFEST},
      {"names differing in case beyond ASCII",
       [](auto& m) {
         // The two names also differ in ç/Ç and ã/Ã, so folding only ASCII letters would take them
         // for distinct files. Jogo.sfc stays in the list to satisfy the entry point.
         m.artifacts = {artifact("a", "Jogo.sfc"), artifact("b", "Ação.bin"), artifact("c", "AÇÃO.bin")};
       },
       codes::INVALID_MANIFEST},
      {"same id twice", [](auto& m) { m.artifacts.push_back(artifact("rom", "b.bin")); }, codes::INVALID_MANIFEST},
      {"id beginning with -", [](auto& m) { m.artifacts[0].id = "-rom"; }, codes::INVALID_MANIFEST},
      {"id with upper case", [](auto& m) { m.artifacts[0].id = "Rom"; }, codes::INVALID_MANIFEST},
      {"id of 64 bytes", [](auto& m) { m.artifacts[0].id = std::string(64, 'r'); }, "ok"},
      {"id of 65 bytes", [](auto& m) { m.artifacts[0].id = std::string(65, 'r'); }, codes::INVALID_MANIFEST},
      {"file name with a folder", [](auto& m) { m.artifacts[0].file_name = m.entrypoint = "d/Jogo.sfc"; },
       codes::INVALID_MANIFEST},
      {"file name with a backslash", [](auto& m) { m.artifacts[0].file_name = m.entrypoint = "d\\Jogo.sfc"; },
       codes::INVALID_INSTALLATION_PATH},
      {"reserved device name", [](auto& m) { m.artifacts[0].file_name = m.entrypoint = "con.sfc"; },
       codes::INVALID_INSTALLATION_PATH},
      {"file name of 256 units",
       [](auto& m) { m.artifacts.push_back(artifact("zip", std::string(256, 'j'), ArchiveFormat::zip)); },
       codes::INVALID_MANIFEST},
      {"artifact over http", [](auto& m) { m.artifacts[0].url = "http://cdn.example.com/a"; },
       codes::INVALID_ARTIFACT_URL},
      {"raw entry point differing in case", [](auto& m) { m.entrypoint = "jogo.sfc"; }, codes::INVALID_MANIFEST},
      {"archive entry point differing",
       [](auto& m) {
         // The same lower-case entry point fails in the row before, where the only artifact is
         // raw. Adding a zip lifts that exact match, since a manifest does not list what an
         // archive contains.
         m.entrypoint = "jogo.sfc";
         m.artifacts.push_back(artifact("zip", "pack.zip", ArchiveFormat::zip));
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // A fresh manifest per row keeps one change from leaking into the next.
    auto manifest = valid_manifest();
    c.change(manifest);
    EXPECT_EQ(code_of(validate_install_manifest(manifest)), c.code) << c.what;
  }
}

TEST(InstallManifestRules, ArtifactAddress) {
  // Pads with ASCII letters, one unit each, to an exact total. units must be at least 24, the
  // length of head, or the unsigned subtraction wraps around.
  auto of_units = [](std::size_t units) {
    const std::string head = "https://cdn.example.com/";
    return head + std::string(units - head.size(), 'a');
  };
  // Length is counted in UTF-16 units, not bytes or characters: 8,092 ASCII units plus 100 é make
  // 8,192 and pass, while 8,191 plus one emoji of two units make 8,193 and fail. Plain http passes
  // for the three loopback hosts listed but not for 127.0.0.2. An empty user part is accepted, a
  // user name or password is not, and even a bare # is refused.
  const std::pair<std::string, bool> cases[] = {
      {"https://cdn.example.com/jogo.zip?token=1", true},
      {"https://cdn.example.com:8443/jogo.zip", true},
      {"https://@cdn.example.com/jogo.zip", true},
      {"http://127.0.0.1:8080/jogo.zip", true},
      {"http://localhost/jogo.zip", true},
      {"http://[::1]/jogo.zip", true},
      {"http://127.0.0.2/jogo.zip", false},
      {"http://cdn.example.com/jogo.zip", false},
      {"https://cdn.example.com/jogo.zip#parte", false},
      {"https://cdn.example.com/jogo.zip#", false},
      {"https://eu@cdn.example.com/jogo.zip", false},
      {"https://:senha@cdn.example.com/jogo.zip", false},
      {"ftp://cdn.example.com/jogo.zip", false},
      {"/jogo.zip", false},
      {"", false},
      {of_units(8'192), true},
      {of_units(8'193), false},
      {of_units(8'192 - 100) + testing::repeat("é", 100), true},  // 8,192 units in 8,292 bytes
      {of_units(8'191) + "\U0001F3AE", false},  // one character beyond the Basic Multilingual Plane: two units
  };
  for (const auto& [address, accepted] : cases) {
    const auto result = validate_artifact_url(address);
    // Prints at most 60 bytes, so that a failing row of 8,192 units does not flood the log.
    EXPECT_EQ(result.has_value(), accepted) << address.substr(0, 60);
    if (!result) {
      EXPECT_EQ(result.error().code, codes::INVALID_ARTIFACT_URL);
    }
  }
}

TEST(InstallManifestRules, Equality) {
  // Two different artifacts are needed for the swap below to show that their order counts.
  const auto base = [] {
    auto m = valid_manifest();
    m.artifacts.push_back(artifact("b", "b.bin"));
    return m;
  }();
  auto changed = [&](auto change) {
    auto m = base;
    change(m);
    return m;
  };
  EXPECT_EQ(base, changed([](auto&) {}));
  EXPECT_NE(base, changed([](auto& m) { std::swap(m.artifacts[0], m.artifacts[1]); }));
  EXPECT_NE(base, changed([](auto& m) { m.artifacts[1].size_bytes.reset(); }));
  // Equality compares text, not meaning: 64 times a and 64 times A are the same hex value, yet the
  // manifests differ.
  EXPECT_NE(base, changed([](auto& m) { m.artifacts[1].sha256 = std::string(64, 'A'); }));
  EXPECT_NE(base, changed([](auto& m) { m.revision[0] = 'A'; }));
}

// The manifest as the server would send it: `gameId` and the console as given, the rest valid.
std::string manifest_json(const std::string& id, const std::string& extra = "", const std::string& console = "snes") {
  // id and console are pasted in without escaping, so they must already be valid inside a JSON
  // string. extra lands just before the closing brace and has to bring its own leading comma.
  return R"({"schemaVersion":1,"gameId":")" + id + R"(","consoleSlug":")" + console + R"(","revision":")" +
         std::string(64, '0') +
         R"(","artifacts":[{"id":"rom","url":"https://cdn.example.com/j","fileName":"Jogo.sfc","format":"raw",)"
         R"("sizeBytes":100,"sha256":null}],"entrypoint":"Jogo.sfc","maxExpandedBytes":1000)" +
         extra + "}";
}

TEST(InstallManifestFetch, Answers) {
  const std::string upper_id = "6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  // Trailing spaces are legal after a JSON value, so the body reaches an exact size and still
  // parses. size must not be smaller than the unpadded JSON, or the subtraction wraps around.
  auto padded = [](std::size_t size, bool announce) {
    auto body = manifest_json(game_id);
    auto response = Response::json(body + std::string(size - body.size(), ' '));
    // A chunked body does not state its total length in advance, so the size limit has to hold
    // while reading, not just against a header.
    response.chunked = !announce;
    return response;
  };
  struct Case {
    const char* what;
    Response answer;
    std::string requested;
    std::string code;
  };
  // The answered id must equal the requested one letter for letter: an upper-case request answered
  // in lower case is a mismatch, though both spell the same UUID. The body limit is inclusive, so
  // 1,048,576 bytes pass and 1,048,577 fail, announced or streamed.
  const Case cases[] = {
      {"valid", Response::json(manifest_json(game_id)), game_id, "ok"},
      {"upper-case id answered alike", Response::json(manifest_json(upper_id)), upper_id, "ok"},
      {"upper-case id answered in lower case", Response::json(manifest_json(game_id)), upper_id,
       codes::MANIFEST_GAME_MISMATCH},
      {"another game", Response::json(manifest_json("0f8fad5b-d9cb-469f-a165-70867728950e")), game_id,
       codes::MANIFEST_GAME_MISMATCH},
      {"404", Response::text(404, ""), game_id, codes::MANIFEST_UNAVAILABLE},
      {"500", Response::text(500, ""), game_id, codes::INVALID_MANIFEST_RESPONSE},
      {"302", Response::redirect(302, "/elsewhere"), game_id, codes::INVALID_MANIFEST_RESPONSE},
      {"401", Response::text(401, ""), game_id, codes::ACCESS_REQUIRED},
      {"403", Response::text(403, ""), game_id, codes::ACCESS_DENIED},
      {"html", Response::text(200, manifest_json(game_id), "text/html"), game_id, codes::INVALID_MANIFEST_RESPONSE},
      {"no content type",
       [] {
         // Filled in by hand, because Response::json() would supply the content type that this row
         // leaves out.
         Response r;
         r.body = manifest_json(game_id);
         return r;
       }(),
       game_id, codes::INVALID_MANIFEST_RESPONSE},
      {"content type not ASCII", Response::text(200, manifest_json(game_id), "application/json; x=\xC3\xA9"), game_id,
       codes::INVALID_DOWNLOAD_RESPONSE},
      {"undeclared field", Response::json(manifest_json(game_id, R"(,"extra":1)")), game_id, codes::INVALID_DATA},
      {"invalid manifest", Response::json(manifest_json(game_id, "", "xbox")), game_id, codes::INVALID_MANIFEST},
      {"1 MiB announced", padded(1'048'576, true), game_id, "ok"},
      {"1 MiB streamed", padded(1'048'576, false), game_id, "ok"},
      {"1 MiB + 1 announced", padded(1'048'577, true), game_id, codes::INVALID_DOWNLOAD_RESPONSE},
      {"1 MiB + 1 streamed", padded(1'048'577, false), game_id, codes::INVALID_DOWNLOAD_RESPONSE},
      {"body cut short",
       [] {
         auto r = Response::json(manifest_json(game_id));
         // The body ends after 10 bytes, which has to be reported as a connection failure and not
         // as malformed JSON.
         r.cut_after = 10;
         return r;
       }(),
       game_id, codes::MANIFEST_CONNECTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One server per row, so that requests() holds this row's traffic alone.
    Server server([&](const test_server::Request&) { return c.answer; });
    const auto fetched = fetch_install_manifest(testing::client_for(server.url()), c.requested);
    EXPECT_EQ(fetched ? "ok" : fetched.error().code, c.code);
    if (fetched) {
      EXPECT_EQ(fetched->game_id, c.requested);
    }
    const auto requests = server.requests();
    // Exactly one request also means that the 302 was not followed and the 500 was not retried.
    // The ASSERT guards the access to requests[0] below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/games/" + c.requested + "/manifest");
  }
}

TEST(InstallManifestFetch, RefusedBeforeSending) {
  // The server would answer with a valid manifest, so a refusal here has to come from the client's
  // own check of the id.
  Server server([](const test_server::Request&) { return Response::json(manifest_json(game_id)); });
  const auto local = testing::client_for(server.url());
  for (const char* id : {"6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b", "../catalog", ""}) {
    EXPECT_EQ(fetch_install_manifest(local, id).error().code, codes::INVALID_DOWNLOAD_RESPONSE) << id;
  }
  const auto remote = api::ApiClient::create("https://catalog.example.com", std::nullopt).value();
  EXPECT_EQ(fetch_install_manifest(remote, game_id).error().code, codes::ACCESS_REQUIRED);
  // Speaks for the local client only. The remote one points at another host and is judged by its
  // error code.
  EXPECT_TRUE(server.requests().empty());
}

TEST(InstallManifestFetch, TransportFailures) {
  Server stalled([](const test_server::Request&) {
    auto r = Response::json(manifest_json(game_id));
    // The body stops after 10 bytes, so the client has to give up by its own time limit; compare
    // the cut body above, which yields MANIFEST_CONNECTION.
    r.stall_after = 10;
    return r;
  });
  const auto slow = testing::client_for(stalled.url(), std::nullopt, testing::impatient);
  EXPECT_EQ(fetch_install_manifest(slow, game_id).error().code, codes::MANIFEST_TIMEOUT);
  const auto refused = testing::client_for("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  EXPECT_EQ(fetch_install_manifest(refused, game_id).error().code, codes::MANIFEST_CONNECTION);
}

}  // namespace
}  // namespace launcher::download_http
