#pragma once
// Minisign signature check of an update package and the signed-version rule.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace updater {

// Verifies `signature_base64` (the Base64 text of a minisign signature file) over `package` with
// `public_key_base64` (the Base64 text of a minisign public-key file), then applies the signed-version
// rule to the authenticated trusted comment.
Outcome<void> verify_signature(std::span<const std::uint8_t> package, std::string_view signature_base64,
                               std::string_view public_key_base64, std::string_view announced_version,
                               bool require_signed_version);

// The first tab-separated segment of the trusted comment that starts with "version:" must name the
// announced version.
Outcome<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version,
                                   bool require_signed_version);

// Strict standard Base64 (padding required, no blanks or line breaks) decoded into UTF-8 text.
Outcome<std::string> base64_to_string(std::string_view base64);

}  // namespace updater
