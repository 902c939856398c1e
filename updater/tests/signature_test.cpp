/*
 * Signs small packages with minisign keys held by the fixture and checks how verify_signature
 * answers to good, altered and malformed input. The fixture tests go through verify, which reduces
 * each result to an optional error kind so that success and failure compare with one EXPECT_EQ.
 * The key pair objects are shared by the whole suite, so a test must leave them unchanged. The
 * version rule and the base64 step are also called directly, where no signature is needed to reach
 * their edge cases.
 */
#include "updater/signature.hpp"

#include <gtest/gtest.h>

#include "minisign_tool.hpp"

namespace updater {
namespace {

using test::MinisignKey;
using test::to_base64;
using test::to_bytes;

const std::string package = "MZ package body \x01\x02\xff";
const std::string signed_comment = "timestamp:1700000000\tfile:Launcher_1.0.13_x64-setup.exe\tversion:1.0.13";

class SignatureTest : public testing::Test {
 protected:
  // Runs once before the first fixture test, so the static pointers are null until then and the
  // tests can use them without a check.
  static void SetUpTestSuite() {
    key = new MinisignKey();
    other_key = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key;
    delete other_key;
  }
  static MinisignKey* key;
  static MinisignKey* other_key;
};

MinisignKey* SignatureTest::key = nullptr;
MinisignKey* SignatureTest::other_key = nullptr;

// Returns nullopt when the signature is accepted. The defaults match the version in signed_comment
// and demand a signed version, so a test that leaves them out isolates the cryptographic result.
std::optional<ErrorKind> verify(std::string_view bytes, const std::string& signature, const std::string& pubkey,
                                std::string_view announced = "1.0.13", bool required = true) {
  const auto result = verify_signature(to_bytes(bytes), signature, pubkey, announced, required);
  if (result) return std::nullopt;
  return result.error().kind();
}

TEST_F(SignatureTest, BothSignatureKindsVerify) {
  for (const bool legacy : {false, true}) {
    const auto signature = key->sign(package, signed_comment, legacy);
    EXPECT_EQ(verify(package, signature, key->public_key()), std::nullopt) << "legacy " << legacy;
    // An empty package is still a signable message and must verify in both kinds.
    EXPECT_EQ(verify("", key->sign("", signed_comment, legacy), key->public_key()), std::nullopt);
  }
}

TEST_F(SignatureTest, RefusesWhatTheKeyDidNotSign) {
  for (const bool legacy : {false, true}) {
    const auto signature = key->sign(package, signed_comment, legacy);
    auto changed = package;
    // Flips the lowest bit of one byte, turning the 'p' of "package" into 'q', while the length
    // stays the same.
    changed[3] ^= 1;
    EXPECT_EQ(verify(changed, signature, key->public_key()), ErrorKind::SignatureCheck) << "legacy " << legacy;
    EXPECT_EQ(verify(package, signature, other_key->public_key()), ErrorKind::SignatureCheck);
    // Here the key is right and the signature is genuine, but it covers other content.
    EXPECT_EQ(verify(package, key->sign("another file", signed_comment, legacy), key->public_key()),
              ErrorKind::SignatureCheck);
  }
}

TEST_F(SignatureTest, AlteredTrustedCommentFailsTheGlobalSignature) {
  auto file = *base64_to_string(key->sign(package, signed_comment));
  // The replaced text is 14 characters long on both sides, and the announced version is moved to
  // 1.0.14 as well. The version rule would therefore accept the edited comment, which leaves the
  // signature over the comment as the reason for refusal.
  file.replace(file.find("version:1.0.13"), 14, "version:1.0.14");
  EXPECT_EQ(verify(package, to_base64(file), key->public_key(), "1.0.14"), ErrorKind::SignatureCheck);
}

TEST_F(SignatureTest, SignedVersionRuleRunsAfterTheCryptographicCheck) {
  EXPECT_EQ(verify(package, key->sign(package, signed_comment), key->public_key(), "1.0.14"),
            ErrorKind::SignedVersionMismatch);
  // Validly signed but without a version segment: an error when a signed version is required,
  // accepted when it is not.
  const auto unversioned = key->sign(package, "timestamp:1700000000\tfile:setup.exe");
  EXPECT_EQ(verify(package, unversioned, key->public_key()), ErrorKind::SignedVersionMissing);
  EXPECT_EQ(verify(package, unversioned, key->public_key(), "1.0.13", false), std::nullopt);
}

TEST_F(SignatureTest, MalformedTextsAreRefused) {
  const auto signature = key->sign(package, signed_comment);
  const auto pubkey = key->public_key();
  auto broken_key = pubkey;
  broken_key.insert(20, "\n");
  auto blank_in_signature = signature;
  blank_in_signature.insert(10, " ");
  const auto not_utf8 = to_base64("untrusted comment: \xff\xfe\n");
  // The expected kind shows how far each text gets. Base64 is strict, so an inserted newline or
  // blank is refused rather than skipped. In "QR==" the 12 bits are 01000001 0001: the first eight
  // give 'A' and the leftover 0001 should be zero, as in "QQ==". Text that decodes but is not
  // UTF-8 gives SignatureText, and readable text without usable minisign content gives
  // SignatureCheck.
  const struct {
    std::string signature;
    std::string pubkey;
    ErrorKind expected;
  } cases[] = {
      {signature, broken_key, ErrorKind::Base64Decode},
      {blank_in_signature, pubkey, ErrorKind::Base64Decode},
      {signature.substr(0, signature.size() - 1), pubkey, ErrorKind::Base64Decode},  // padding cut
      {"QQ=", pubkey, ErrorKind::Base64Decode},
      {"QR==", pubkey, ErrorKind::Base64Decode},  // non-zero trailing bits: not canonical
      {not_utf8, pubkey, ErrorKind::SignatureText},
      {signature, not_utf8, ErrorKind::SignatureText},
      {to_base64("just some text"), pubkey, ErrorKind::SignatureCheck},
      {signature, to_base64("untrusted comment: x\nRWQ=\n"), ErrorKind::SignatureCheck},
      {"", pubkey, ErrorKind::SignatureCheck},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(package, c.signature, c.pubkey), c.expected) << c.signature << " / " << c.pubkey;
  }
}

TEST(SignatureText, CarriesTheBase64Input) {
  // "/w==" is valid base64 for the single byte 0xff, which is not UTF-8, so the failure comes from
  // the text step and the error holds the encoded form.
  const auto decoded = base64_to_string("/w==");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), UpdaterError::signature_text("/w=="));
}

TEST(SignedVersion, FirstVersionSegmentMustNameTheAnnouncedVersion) {
  // Segments are separated by tabs, not spaces, and the lowercase prefix must match exactly.
  // Leading v's are dropped before comparing, but build metadata and trailing blanks count. An
  // empty value is a mismatch, not a missing version. Passing false for required excuses only
  // absence: a signed 1.0.12 still fails against 1.0.13.
  const struct {
    std::string comment;
    std::string announced;
    bool required;
    std::optional<ErrorKind> expected;
  } cases[] = {
      {"timestamp:1\tfile:a.exe\tversion:1.0.13", "1.0.13", true, std::nullopt},
      {"version:v1.0.13", "1.0.13", true, std::nullopt},
      {"version:vvv1.0.13", "1.0.13", true, std::nullopt},
      {"version:1.0.13+build.7", "1.0.13", true, ErrorKind::SignedVersionMismatch},
      {"version:1.0.13-beta.1", "1.0.13-beta.1", true, std::nullopt},
      {"Version:1.0.13", "1.0.13", true, ErrorKind::SignedVersionMissing},
      {"file:a.exe version:1.0.13", "1.0.13", true, ErrorKind::SignedVersionMissing},
      {"version:1.0.13\tversion:2.0.0", "1.0.13", true, std::nullopt},
      {"version:2.0.0\tversion:1.0.13", "1.0.13", true, ErrorKind::SignedVersionMismatch},
      {"version:1.0.13 ", "1.0.13", true, ErrorKind::SignedVersionMismatch},
      {"version:", "1.0.13", true, ErrorKind::SignedVersionMismatch},
      {"version:nightly", "nightly", true, std::nullopt},  // neither parses: compared as written
      {"timestamp:1", "1.0.13", false, std::nullopt},
      {"version:1.0.12", "1.0.13", false, ErrorKind::SignedVersionMismatch},
      {"", "1.0.13", true, ErrorKind::SignedVersionMissing},
  };
  for (const auto& c : cases) {
    const auto result = check_signed_version(c.comment, c.announced, c.required);
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().kind()), c.expected) << c.comment;
  }
}

TEST(SignedVersion, MismatchShowsTheSignedValueAsWritten) {
  // The trailing blank must survive into the error, otherwise the message would show two identical
  // versions.
  const auto result = check_signed_version("version:1.0.13 ", "1.0.13", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UpdaterError::signed_version_mismatch("1.0.13 ", "1.0.13"));
}

}  // namespace
}  // namespace updater
