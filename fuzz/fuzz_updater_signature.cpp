// The update package's signature check. The input's NUL-separated parts: the signature file's Base64
// text, the public key file's Base64 text, the announced version, the package. A package that passes
// must fail once any byte of it changes; the trusted comment's version rule runs over every part too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input_parts.hpp"
#include "round_trip.hpp"
#include "updater/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [signature, key, version, package_text] = launcher::fuzz::input_parts<4>(data, size);
  std::string package(package_text);
  const auto bytes = [&] { return std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()); };
  (void)updater::base64_to_string(signature);
  (void)updater::check_signed_version(signature, version, true);
  for (const bool require_signed_version : {false, true}) {
    if (!updater::verify_signature(bytes(), signature, key, version, require_signed_version)) continue;
    if (package.empty()) continue;
    package.back() = static_cast<char>(package.back() ^ 1);
    if (updater::verify_signature(bytes(), signature, key, version, require_signed_version)) {
      launcher::fuzz::finding("a signature that also passes a changed package", signature);
    }
    package.back() = static_cast<char>(package.back() ^ 1);
  }
  return 0;
}
