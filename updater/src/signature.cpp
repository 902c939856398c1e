/*
 * Checks that a package was signed with the given minisign key and, where the signature names a
 * version, that it is the announced one. verify_signature drives the steps: key and signature
 * texts are Base64-decoded, parsed into PublicKey and Signature, and checked by verify_minisign.
 * check_signed_version comes last because it reads the trusted comment, which is proven by the
 * global signature and not before. The first failing step ends the check with its error.
 */
#include "updater/signature.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <sodium.h>

#include "updater/version.hpp"

namespace updater {
namespace {

constexpr std::string_view untrusted_comment_prefix = "untrusted comment: ";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
constexpr std::string_view version_prefix = "version:";

constexpr std::size_t key_id_size = 8;
using KeyId = std::array<std::uint8_t, key_id_size>;
using SignatureBytes = std::array<std::uint8_t, crypto_sign_BYTES>;

struct PublicKey {
  KeyId key_id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed;  // "ED": signed over the package's BLAKE2b-512 digest; "Ed": over the package itself
  KeyId key_id;
  SignatureBytes signature;
  std::string trusted_comment;
  // Covers the 64 signature bytes followed by the trusted comment, not the package.
  SignatureBytes global_signature;
};

UpdaterError check_failure(std::string message) {
  return UpdaterError::wrap(ErrorKind::SignatureCheck, std::move(message));
}

// Canonical standard Base64 only: padding required, no blanks, no non-zero trailing bits.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Four characters give three bytes; the extra 3 make room for an incomplete last group and keep
  // the buffer from being empty. 56 characters give 45 bytes of room for at most 42.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium may succeed after stopping early at a foreign character;
  // comparing end with the text's end refuses such leftovers. The null ignore list means blanks
  // and line breaks are not skipped.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const auto offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return std::unexpected("Invalid Base64 text: cannot decode the input at byte " + std::to_string(offset));
  }
  bytes.resize(length);
  return bytes;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    // The smallest code point that needs this length; a lower result is an overlong form, such as
    // C0 80 for 0.
    std::uint32_t min;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // starts as 0x2, then becomes 0x82 and 0x20AC.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // D800 to DFFF are UTF-16 surrogates, which UTF-8 may not encode.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The lines of a minisign file; a final line break is optional.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break adds no line: "a\nb\n" gives two. A further blank line does count, so it
  // makes the exact line counts below fail. The views point into text, which must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// One Base64 line of a minisign file that must decode to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

Outcome<PublicKey> read_public_key(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_comment_prefix)) {
    return failure(check_failure("Invalid encoding in minisign public key data"));
  }
  // 2 algorithm bytes, 8 of key id and 32 of key make 42.
  const auto bytes = decode_line(lines[1], 2 + key_id_size + crypto_sign_PUBLICKEYBYTES);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return failure(check_failure("Unsupported or invalid minisign public key"));
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key_id_size, key.key_id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_size, key.key.size(), key.key.begin());
  return key;
}

Outcome<Signature> read_signature(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_comment_prefix) ||
      !lines[2].starts_with(trusted_comment_prefix)) {
    return failure(check_failure("Invalid encoding in minisign signature data"));
  }
  const auto bytes = decode_line(lines[1], 2 + key_id_size + crypto_sign_BYTES);
  const auto global = decode_line(lines[3], crypto_sign_BYTES);
  // Unlike the key, which must say "Ed", a signature may also say "ED" for the prehashed form.
  if (!bytes || !global || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return failure(check_failure("Unsupported or invalid minisign signature"));
  }
  Signature signature;
  signature.prehashed = (*bytes)[1] == 'D';
  std::copy_n(bytes->begin() + 2, key_id_size, signature.key_id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_size, crypto_sign_BYTES, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size()));
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

bool ed25519_verifies(const SignatureBytes& signature, std::span<const std::uint8_t> message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

Outcome<void> verify_minisign(std::span<const std::uint8_t> package, const Signature& signature, const PublicKey& key) {
  // A matching id proves nothing by itself; the comparison tells a wrong key apart from an altered
  // package.
  if (signature.key_id != key.key_id) {
    return failure(check_failure("Incompatible key identifiers: the signature was made with another key"));
  }
  // Declared outside the if because signed_bytes may still point into it at the check below.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  auto signed_bytes = package;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (!ed25519_verifies(signature.signature, signed_bytes, key)) {
    return failure(check_failure("Signature verification failed"));
  }
  // The order is fixed by the format: signature bytes first, then the comment without its prefix.
  // This ties the comment to this very signature, so one taken from another signature fails.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verifies(signature.global_signature, global_message, key)) {
    return failure(check_failure("Global signature verification failed: the trusted comment was altered"));
  }
  return {};
}

std::string_view strip_leading_v(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

bool same_version(std::string_view signed_value, std::string_view announced) {
  const auto left = Version::parse(strip_leading_v(signed_value));
  const auto right = Version::parse(strip_leading_v(announced));
  // Parsed versions are compared, so "v1.2.0" equals "1.2.0". If either side does not parse, the
  // texts must match exactly, leading v included.
  if (left && right) return *left == *right;
  return signed_value == announced;
}

}  // namespace

Outcome<std::string> base64_to_string(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return failure(UpdaterError::wrap(ErrorKind::Base64Decode, bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // The error carries the Base64 text rather than the bytes that are not valid UTF-8.
  if (!is_utf8(text)) return failure(UpdaterError::signature_text(std::string(base64)));
  return text;
}

Outcome<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version,
                                   bool require_signed_version) {
  // Segments are separated by tabs, and the first one starting with "version:" decides. For
  // "timestamp:1\tversion:1.2.0" the tab is at 11, so the second segment starts at 12 and gives
  // "1.2.0". In the last segment tab is npos, and substr cuts the oversized count to the end.
  for (std::size_t start = 0; start <= trusted_comment.size();) {
    const auto tab = trusted_comment.find('\t', start);
    const auto segment = trusted_comment.substr(start, tab - start);
    if (segment.starts_with(version_prefix)) {
      const auto signed_value = segment.substr(version_prefix.size());
      if (same_version(signed_value, announced_version)) return {};
      return failure(UpdaterError::signed_version_mismatch(std::string(signed_value), std::string(announced_version)));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Reached when no segment names a version, which is accepted unless the caller requires one.
  if (require_signed_version) return failure(UpdaterError(ErrorKind::SignedVersionMissing));
  return {};
}

Outcome<void> verify_signature(std::span<const std::uint8_t> package, std::string_view signature_base64,
                               std::string_view public_key_base64, std::string_view announced_version,
                               bool require_signed_version) {
  // sodium_init returns 1 when the library is already set up, so just a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return failure(check_failure("the Ed25519 library could not be initialised"));
  const auto key_text = base64_to_string(public_key_base64);
  if (!key_text) return failure(key_text.error());
  const auto key = read_public_key(*key_text);
  if (!key) return failure(key.error());
  const auto signature_text = base64_to_string(signature_base64);
  if (!signature_text) return failure(signature_text.error());
  const auto signature = read_signature(*signature_text);
  if (!signature) return failure(signature.error());
  if (auto verified = verify_minisign(package, *signature, *key); !verified) return verified;
  return check_signed_version(signature->trusted_comment, announced_version, require_signed_version);
}

}  // namespace updater
