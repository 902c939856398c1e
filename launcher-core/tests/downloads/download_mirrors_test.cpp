/*
 * Checks how an archive download address becomes a list of mirror addresses, with a local TLS
 * server standing in for the archive host's metadata. A test scripts replies by name, then
 * enqueues a one-artifact job and resolves its mirrors. The resolver takes the address from the
 * stored job, asks for the server list, then for the folder, and joins both with the file's path.
 * Unusable metadata or an unsuitable address gives a successful but empty list, while an unknown
 * artifact or job gives an error. Replies must be scripted before resolving, because an unscripted
 * name is answered with 404.
 */
#include "downloads/download_mirrors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "downloads/download_mirrors_internal.hpp"
#include "support/download_fixture.hpp"
#include "support/download_job_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher::download_http {
namespace {

using download_fixture::game_a;
using download_job_fixture::archive_ca;
using test_server::Response;

class MirrorTest : public ::testing::Test {
 protected:
  // The certificate authority keeps its files under the library's root and the server needs that
  // authority, so library, authority and server are built in this order.
  MirrorTest() : ca_(archive_ca(library_.root())), server_([this](const auto& r) { return answer(r); }, ca_) {}

  std::string port() const { return std::to_string(server_.port()); }

  ArchiveHostSettings settings() const {
    return {"archive.test:" + port(),
            "https://archive.test:" + port(),
            ".archive.test:" + port(),
            {ca_.ca_certificate, {"archive.test:" + port() + ":127.0.0.1"}}};
  }

  std::string hosted(const std::string& path) const { return "https://archive.test:" + port() + path; }

  // Enqueues a job whose only artifact lives at `address` and resolves its mirrors.
  Result<std::vector<std::string>> resolve(const std::string& address, std::string_view artifact = "disc") {
    auto manifest = download_fixture::manifest(game_a);
    manifest.artifacts[0].url = address;
    const auto job = library_.enqueue(manifest);
    // The mirrors are resolved while the job is still active. The status is changed only
    // afterwards, and the result is returned whether it holds a list or an error.
    auto mirrors = resolve_archive_mirrors(library_.store(), job.id, artifact, settings());
    library_.force_status(job.id, "canceled");  // makes room for the game's next job
    return mirrors;
  }

  std::size_t metadata_requests() const { return server_.requests().size(); }

  // The key is the whole request target, so a request with an unexpected path or query finds no
  // reply and gets an empty 404.
  Response answer(const test_server::Request& request) {
    const auto scripted = replies_.find(request.target);
    return scripted == replies_.end() ? Response::text(404, "") : scripted->second;
  }

  void script(const std::string& name, Response reply) { replies_["/metadata/item/" + name] = std::move(reply); }
  void script_servers(const std::string& servers) { script("workable_servers", Response::json(servers)); }
  void script_servers_at(const std::string& name) {
    script(name, Response::json(R"({"result":["m1.archive.test:)" + port() + R"("]})"));
  }

  // Declaration order matters: the server comes last, so its handler finds the reply map already
  // built, and the server is destroyed before the map it reads.
  download_fixture::Library library_;
  test_server::TestCa ca_;
  std::map<std::string, Response> replies_;
  test_server::Server server_;
};

// The scripted metadata would yield one mirror, so an address that slipped through would show up
// as a non-empty list. The cases differ in host name, port, path prefix, missing or empty item, an
// escaped blank in the item, a missing file name, and a path that leads inside a zip, in either
// letter case.
TEST_F(MirrorTest, AddressesOutsideTheHostDownloadTreeAreNotResolved) {
  script_servers(R"({"result":["m1.archive.test:)" + port() + R"("]})");
  script("dir", Response::json(R"({"result":"/srv/1"})"));
  const std::vector<std::string> addresses = {
      "https://other.test:" + port() + "/download/item/file.bin",
      "https://archive.test:" + std::to_string(server_.port() + 1) + "/download/item/file.bin",
      hosted("/files/item/file.bin"),
      hosted("/download/item"),
      hosted("/download//file.bin"),
      hosted("/download/it%20em/file.bin"),
      hosted("/download/item/"),
      hosted("/download/item/sub/file.zip/inner.bin"),
      hosted("/download/item/SUB.ZIP/x"),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    const auto mirrors = resolve(address);
    ASSERT_TRUE(mirrors) << mirrors.error().display();
    EXPECT_TRUE(mirrors->empty());
  }
  // No request at all shows that the address itself was refused, before any metadata was asked
  // for.
  EXPECT_EQ(metadata_requests(), 0u);
}

// Of nine entries three survive, in the order given: the number, the null, the empty text, the
// names with a blank or a slash and the foreign host are dropped. The folder "/srv/7_a-b.c" is
// followed by what comes after the item, "/sub%20dir/file.zip", with its escape kept and the query
// "?x=1" removed.
TEST_F(MirrorTest, ServersBecomeAddressesUnderTheirFolder) {
  const std::string p = port();
  script_servers(R"({"result":["m1.archive.test:)" + p + R"(", 5, null, "", "a b.archive.test:)" + p +
                 R"(", "x/y.archive.test:)" + p + R"(", "m.other.test:)" + p + R"(", "m2.archive.test:)" + p +
                 R"(", "m3.archive.test:)" + p + R"("]})");
  script("dir", Response::json(R"({"result":"/srv/7_a-b.c"})"));
  const auto mirrors = resolve(hosted("/download/item/sub%20dir/file.zip?x=1"));
  ASSERT_TRUE(mirrors) << mirrors.error().display();
  EXPECT_EQ(*mirrors, (std::vector<std::string>{"https://m1.archive.test:" + p + "/srv/7_a-b.c/sub%20dir/file.zip",
                                                "https://m2.archive.test:" + p + "/srv/7_a-b.c/sub%20dir/file.zip",
                                                "https://m3.archive.test:" + p + "/srv/7_a-b.c/sub%20dir/file.zip"}));
  // The server list is asked for first and the folder second, one request each.
  ASSERT_EQ(metadata_requests(), 2u);
  EXPECT_EQ(server_.requests()[0].target, "/metadata/item/workable_servers");
  EXPECT_EQ(server_.requests()[1].target, "/metadata/item/dir");
}

TEST_F(MirrorTest, UnusableMetadataGivesNoMirrors) {
  const std::string servers = R"({"result":["m1.archive.test:)" + port() + R"("]})";
  // The wrapper around the filler adds 13 bytes, so this body is 13 bytes longer than
  // metadata_body_limit.
  const std::string big = R"({"result":")" + std::string(metadata_body_limit, 'a') + R"("})";
  Response streamed = Response::json(big);
  // A chunked answer has no Content-Length, so its size only shows as the bytes arrive.
  streamed.chunked = true;
  struct Case {
    std::string name;
    Response servers;
    Response dir;
  };
  // In each case one of the two replies is usable and the other has the defect the name describes,
  // so the empty list can be traced to a single cause.
  const std::vector<Case> cases = {
      {"dir without its leading slash", Response::json(servers), Response::json(R"({"result":"srv/1"})")},
      {"dir with a blank", Response::json(servers), Response::json(R"({"result":"/srv 1"})")},
      {"dir not a text", Response::json(servers), Response::json(R"({"result":["/srv"]})")},
      {"servers not an array", Response::json(R"({"result":"m1.archive.test"})"), Response::json(R"({"result":"/s"})")},
      {"client error with a good body", Response::json(servers, 404), Response::json(R"({"result":"/s"})")},
      {"server error on dir", Response::json(servers), Response::json(R"({"result":"/s"})", 503)},
      {"body over the limit, announced", Response::json(servers), Response::json(big)},
      {"body over the limit, streamed", Response::json(servers), streamed},
      {"not JSON", Response::json(servers), Response::json(R"({"result":"/s"} x)")},
      {"no result member", Response::json(servers), Response::json(R"({"dir":"/s"})")},
      {"not an object", Response::json(servers), Response::json(R"(["/s"])")},
      {"byte-order mark", Response::json(servers), Response::json("\xEF\xBB\xBF{\"result\":\"/s\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("workable_servers", c.servers);
    script("dir", c.dir);
    const auto mirrors = resolve(hosted("/download/item/file.bin"));
    ASSERT_TRUE(mirrors) << mirrors.error().display();
    EXPECT_TRUE(mirrors->empty());
  }
}

// With 10, workable_servers leads to hop1 and hop1 to hop9 each lead one further, which makes ten
// redirects before hop10 answers. With 11, hop10 is scripted again as a redirect, replacing its
// answer from the first round, and hop11 holds the list.
TEST_F(MirrorTest, MetadataRedirectsEndAfterTen) {
  script("dir", Response::json(R"({"result":"/s"})"));
  for (const int redirects : {10, 11}) {
    SCOPED_TRACE(redirects);
    script("workable_servers", Response::redirect(302, "/metadata/item/hop1"));
    for (int hop = 1; hop < redirects; ++hop) {
      script("hop" + std::to_string(hop), Response::redirect(302, "/metadata/item/hop" + std::to_string(hop + 1)));
    }
    script_servers_at("hop" + std::to_string(redirects));
    const auto mirrors = resolve(hosted("/download/item/file.bin"));
    ASSERT_TRUE(mirrors) << mirrors.error().display();
    EXPECT_EQ(mirrors->size(), redirects == 10 ? 1u : 0u);
  }
}

TEST_F(MirrorTest, MetadataRedirectToPlainHttpIsRefused) {
  // This second server has no certificate authority and so speaks plain HTTP. Its list is usable,
  // so following the redirect would produce a mirror.
  test_server::Server plain([this](const test_server::Request&) {
    return Response::json(R"({"result":["m1.archive.test:)" + port() + R"("]})");
  });
  script("dir", Response::json(R"({"result":"/s"})"));
  script("workable_servers", Response::redirect(302, plain.url("/metadata/item/workable_servers")));
  const auto mirrors = resolve(hosted("/download/item/file.bin"));
  ASSERT_TRUE(mirrors) << mirrors.error().display();
  EXPECT_TRUE(mirrors->empty());
  // The empty request log shows that the redirect was refused before anything was sent, not that
  // the answer was discarded afterwards.
  EXPECT_TRUE(plain.requests().empty());
}

// Unlike unusable metadata, a manifest that lacks the artifact is an error, and so is a job id the
// store does not have.
TEST_F(MirrorTest, ManifestWithoutTheArtifactEndsTheJob) {
  const auto mirrors = resolve(hosted("/download/item/file.bin"), "other");
  ASSERT_FALSE(mirrors);
  EXPECT_EQ(mirrors.error().code, codes::INVALID_DOWNLOAD_RESPONSE);
  EXPECT_FALSE(resolve_archive_mirrors(library_.store(), "00000000-0000-4000-8000-00000000ffff", "disc", settings()));
}

}  // namespace
}  // namespace launcher::download_http
