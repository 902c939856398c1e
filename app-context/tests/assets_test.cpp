/*
 * Checks how embedded assets are found by request path, unpacked and given a content security
 * policy. The fixture and the defect test build small sets by hand: text is compressed with
 * Brotli, wrapped in a span and handed to EmbeddedAssets with the size it must unpack to. The last
 * test takes the compiled-in front end instead, reads the script and stylesheet paths out of the
 * served page and requests those in turn. It hashes the script body it was served, so a page and a
 * script from different builds would not agree.
 */
#include "app_context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app_context/context.hpp"

namespace app_context {
namespace {

std::string brotli(std::string_view text) {
  // The buffer starts at the worst-case size. The encoder reads size as the capacity and
  // overwrites it with the length used, so the final resize drops the unused tail, which would
  // otherwise count as part of the stream.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, so 32 bytes give 11 groups and
  // 44 characters. EVP_EncodeBlock also writes a closing NUL, hence 45 here and 44 in the returned
  // string.
  unsigned char text[45];
  EVP_EncodeBlock(text, digest, 32);
  return std::string(reinterpret_cast<char*>(text), 44);
}

// The value of `attribute` in the first `tag` element of a page.
std::string attribute_of(const std::string& page, const std::string& tag, const std::string& attribute) {
  // When the tag is missing, the inner find gives npos, a search from there finds nothing, and the
  // result is the empty string.
  auto start = page.find(attribute + "=\"", page.find("<" + tag));
  if (start == std::string::npos) return "";
  // Steps over the attribute name, the equals sign and the opening quote: for src that is 3 + 2
  // characters.
  start += attribute.size() + 2;
  return page.substr(start, page.find('"', start) - start);
}

// The span only borrows the string's memory, so the string must outlive each use of the span.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A small front end with a second page below "/docs", compressed as the build would.
class FixtureAssets : public ::testing::Test {
 protected:
  const std::string page = "<!doctype html><div id=root></div>";
  const std::string docs = "<!doctype html><p>docs</p>";
  const std::string style = "body{margin:0}";
  const std::string script = "console.log(1)";
  // Members are initialised in the order of their declaration: the texts first, then these
  // streams, then the assets that take spans into them. Moving a stream below assets would hand
  // over a string not yet built.
  const std::string page_z = brotli(page), docs_z = brotli(docs), style_z = brotli(style), script_z = brotli(script);

  // Each entry is a key, its compressed stream and its unpacked size. The second argument holds
  // script hashes that go to both pages, the third the hashes that belong to one page, here to
  // /index.html alone.
  EmbeddedAssets assets{{{"/index.html", bytes(page_z), page.size()},
                         {"/docs/index.html", bytes(docs_z), docs.size()},
                         {"/assets/app.css", bytes(style_z), style.size()},
                         {"/assets/app.js", bytes(script_z), script.size()}},
                        {"'sha256-global'"},
                        {{"/index.html", {"'sha256-inline'"}}}};
  const std::optional<std::string> policy = "default-src 'self'; script-src 'self'; img-src https:";
};

// Covers the steps from request to key: the query or fragment is cut off, a missing leading slash
// is added, a folder leads to its index.html, and a path without an asset falls back to the main
// page. The body is compared too, so a right key with the wrong content also fails.
TEST_F(FixtureAssets, RequestPathsFindTheirAsset) {
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html?x", "/index.html"},
      {"/assets/app.css#y", "/assets/app.css"},
      {"/assets/app.js?v=1#top", "/assets/app.js"},
      {"assets/app.css", "/assets/app.css"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs?x", "/docs/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/settings/access", "/index.html"},
      {"?only-a-query", "/index.html"},
  };
  const std::map<std::string, std::string> bodies{
      {"/index.html", page}, {"/docs/index.html", docs}, {"/assets/app.css", style}, {"/assets/app.js", script}};
  for (const auto& c : cases) {
    auto served = assets.serve(c.request, policy);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.key) << c.request;
    EXPECT_EQ(served->body, bodies.at(c.key)) << c.request;
  }
}

// The general hashes come first and the page's own after them, at the end of script-src, while the
// other directives stay as they were. The docs page has no entry of its own and gets the general
// hash alone.
TEST_F(FixtureAssets, OnlyPagesCarryThePolicyWithTheirScriptHashes) {
  EXPECT_EQ(assets.serve("/", policy)->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-global' 'sha256-inline'; img-src https:");
  // A fallback answer is the page and carries the page's policy.
  EXPECT_EQ(assets.serve("/nowhere.js", policy)->content_security_policy,
            assets.serve("/", policy)->content_security_policy);
  EXPECT_EQ(assets.serve("/docs", policy)->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-global'; img-src https:");
  // A script gets no policy even when one is passed in, and a page gets none when there is none to
  // extend.
  EXPECT_EQ(assets.serve("/assets/app.js", policy)->content_security_policy, std::nullopt);
  EXPECT_EQ(assets.serve("/", std::nullopt)->content_security_policy, std::nullopt);
  // Hashes join script-src itself, never a directive that merely begins with its name.
  EXPECT_EQ(assets.serve("/docs", "script-src-elem 'self'; default-src 'self'")->content_security_policy,
            "script-src-elem 'self'; default-src 'self'");
}

// The recorded size must match exactly. The text has 15 characters, so the intact stream is tried
// with 14 and with 16, and both are refused just like a damaged stream.
TEST(EmbeddedAssetsDefects, StreamThatDoesNotGiveItsRecordedSizeIsRefused) {
  const std::string text = "<!doctype html>";
  const std::string good = brotli(text);
  const std::string cut = good.substr(0, good.size() / 2);
  const std::string garbage = "not brotli at all";
  const struct {
    const char* name;
    const std::string* stream;
    std::size_t size;
  } cases[] = {
      {"truncated stream", &cut, text.size()},
      {"not a stream", &garbage, text.size()},
      {"more output than recorded", &good, text.size() - 1},
      {"less output than recorded", &good, text.size() + 1},
  };
  for (const auto& c : cases) {
    EmbeddedAssets assets({{"/index.html", bytes(*c.stream), c.size}}, {}, {});
    EXPECT_EQ(assets.get("/index.html"), std::nullopt) << c.name;
    // The broken asset is the main page itself, so serve has no other page to fall back to and
    // must answer with nothing.
    EXPECT_EQ(assets.serve("/", std::nullopt), std::nullopt) << c.name;
  }
}

// The front end compiled into this build, served as the shell serves it.
TEST(EmbeddedFrontEnd, PageStylesheetAndScriptBelongToOneBuild) {
  const Context context = generated_context(EmbeddedAssets::embedded());
  const auto& policy = context.config.content_security_policy;

  auto page = context.assets.serve("/", policy);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);

  const std::string script_path = attribute_of(page->body, "script", "src");
  const std::string style_path = attribute_of(page->body, "link", "href");
  // Stops the test here when either path was not found, since an empty path would be served as the
  // main page and blur the cause.
  ASSERT_TRUE(script_path.ends_with(".js") && style_path.ends_with(".css")) << page->body;
  auto script = context.assets.serve(script_path, policy);
  auto style = context.assets.serve(style_path + "#y", policy);
  ASSERT_TRUE(script && style);
  EXPECT_EQ(script->path, script_path);
  EXPECT_EQ(style->path, style_path);
  EXPECT_EQ(script->content_security_policy, std::nullopt);

  // The hash covers the unpacked body, which is what a browser hashes, and not the compressed
  // stream.
  const std::string hash = "'sha256-" + sha256_base64(script->body) + "'";
  // 8 characters for the opening quote and sha256-, 44 of Base64 and the closing quote make 53.
  ASSERT_EQ(hash.size(), 53u);
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; script-src 'self' " + hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self'; "
                "connect-src ipc:; object-src 'none'; frame-src 'none'; base-uri 'self'");
  EXPECT_EQ(context.assets.script_hashes("/index.html"), std::vector{hash});
}

}  // namespace
}  // namespace app_context
