// The install manifest as the catalog API sends it: read strictly, then validated. The input is also
// tried as one artifact address. Whatever passes must hold what the rules promise the installer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/records/manifest.hpp"
#include "queue/download_http.hpp"
#include "round_trip.hpp"

namespace dh = launcher::download_http;
using launcher::fuzz::finding;

namespace {

void check_artifact_address(std::string_view text) {
  const auto address = dh::validate_artifact_url(text);
  if (!address) return;
  const bool loopback = address->host == "localhost" || address->host == "127.0.0.1" || address->host == "[::1]";
  if (address->scheme != "https" && !(address->scheme == "http" && loopback)) finding("a plain-text address", text);
  if (!address->username.empty() || !address->password.empty() || address->fragment) {
    finding("an address with credentials or a fragment", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_artifact_address(text);
  const auto manifest = launcher::json::read<launcher::InstallManifest>(text);
  if (!manifest || !dh::validate_install_manifest(*manifest)) return 0;
  if (manifest->artifacts.empty()) finding("a manifest without artifacts", text);
  for (const auto& artifact : manifest->artifacts) {
    if (!dh::validate_artifact_url(artifact.url)) finding("a manifest with an invalid artifact address", text);
  }
  return 0;
}
