#pragma once
// The front end (page, stylesheet, script) as compressed data inside the executable, and how a request
// of the web view is answered from it. Nothing of the front end exists on disk at run time.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// One asset as the build stores it: a complete brotli stream and the size it decompresses to.
struct StoredAsset {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js"
  std::span<const unsigned char> brotli;
  std::size_t size = 0;
};

struct ServedAsset {
  std::string path;  // the key that answered, which decides the content type
  std::string body;
  std::optional<std::string> content_security_policy;
};

class EmbeddedAssets {
 public:
  // `assets` must outlive the record (the build's data is static).
  EmbeddedAssets(std::vector<StoredAsset> assets, std::vector<std::string> global_script_hashes,
                 std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes);

  // The front end compiled into this executable, with the hash of its script.
  static EmbeddedAssets embedded();

  // The decompressed bytes stored under exactly `path`, decompressed afresh on every call. None when
  // nothing is stored there, or when the stored stream does not give the recorded size (a defect of the
  // build: its own generator wrote these streams).
  std::optional<std::string> get(std::string_view path) const;
  // Content-security sources for the scripts of a page: the global ones, then the page's own.
  std::vector<std::string> script_hashes(std::string_view path) const;

  // Answers a request of the web view: the path is cut at the first "?" or "#", an empty path is the
  // page, and an unknown path falls back to path + "/index.html", then to "/index.html" itself. An
  // ".html" answer carries `policy` with the page's script hashes added to its script-src. None only
  // when not even the page can be served.
  std::optional<ServedAsset> serve(std::string_view request_path, const std::optional<std::string>& policy) const;

 private:
  const StoredAsset* find(std::string_view path) const;

  std::vector<StoredAsset> assets_;
  std::vector<std::string> global_script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes_;
};

// The content-security source of a script: "'sha256-" + standard Base64 of its SHA-256 + "'".
std::string script_hash_source(std::string_view sha256_base64);

}  // namespace app_context
