/*
 * Answers the web view's requests from brotli streams held in memory. `serve` turns the request
 * into a stored key, `get` decompresses that asset, and HTML answers also receive a policy
 * extended with the script hashes. Nothing is cached or changed after construction, so calls do
 * not depend on their order.
 */
#include "app_context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

#include "generated.hpp"

namespace app_context {

namespace {

constexpr std::string_view page_path = "/index.html";

// The policy with `sources` appended to its script-src directive; directives are separated by "; ".
std::string add_script_sources(const std::string& policy, const std::vector<std::string>& sources) {
  // With "default-src 'self'; script-src 'self'" the first directive ends at 18, so the next
  // search starts at 20, where the sources are appended at the end of the directive. A last
  // directive has no separator, so its end is the policy's size. A policy without script-src comes
  // back unchanged.
  for (std::size_t start = 0; start < policy.size();) {
    std::size_t end = std::min(policy.find("; ", start), policy.size());
    std::string_view directive(policy.data() + start, end - start);
    // The space after the name keeps longer names such as script-src-elem from matching.
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      std::string added;
      for (const auto& source : sources) added += " " + source;
      return std::string(policy).insert(end, added);
    }
    start = end + 2;
  }
  return policy;
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(std::vector<StoredAsset> assets, std::vector<std::string> global_script_hashes,
                               std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes)
    : assets_(std::move(assets)),
      global_script_hashes_(std::move(global_script_hashes)),
      page_script_hashes_(std::move(page_script_hashes)) {}

EmbeddedAssets EmbeddedAssets::embedded() {
  // The page has no inline script, so its own list stays empty.
  return EmbeddedAssets({generated::assets.begin(), generated::assets.end()},
                        {script_hash_source(generated::script_sha256_base64)}, {{std::string(page_path), {}}});
}

const StoredAsset* EmbeddedAssets::find(std::string_view path) const {
  auto it = std::ranges::find(assets_, path, &StoredAsset::path);
  return it == assets_.end() ? nullptr : &*it;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  const StoredAsset* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  // The recorded size bounds the output: a stream that wants more, or gives less, is refused.
  std::string out(asset->size, '\0');
  // Passed in as the room available and set by the decoder to the number of bytes written, which
  // is why it is compared with the size afterwards.
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size()) return std::nullopt;
  return out;
}

std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view path) const {
  std::vector<std::string> hashes = global_script_hashes_;
  if (auto it = page_script_hashes_.find(path); it != page_script_hashes_.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

std::optional<ServedAsset> EmbeddedAssets::serve(std::string_view request_path,
                                                 const std::optional<std::string>& policy) const {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty()) path = "index.html";
  if (!path.starts_with('/')) path.insert(0, "/");

  std::string key = path;
  // Dropping a final slash first lets "/docs" and "/docs/" both lead to "/docs/index.html", and
  // "/" to "/index.html".
  if (!find(key)) key = (path.ends_with('/') ? path.substr(0, path.size() - 1) : path) + std::string(page_path);
  if (!find(key)) key = page_path;

  auto body = get(key);
  if (!body) return std::nullopt;
  ServedAsset served{key, std::move(*body), std::nullopt};
  // Judged by the key that answered, not by the request: an unknown "/missing.js" falls back to
  // the page and so carries the page's policy.
  if (key.ends_with(".html") && policy) {
    served.content_security_policy = add_script_sources(*policy, script_hashes(key));
  }
  return served;
}

std::string script_hash_source(std::string_view sha256_base64) { return "'sha256-" + std::string(sha256_base64) + "'"; }

}  // namespace app_context
