/*
 * Tests two checks on downloaded files: whether the leading bytes look like an HTML page, and
 * whether a file matches the size and SHA-256 its artifact announces. Test files are unnamed
 * temporary files handed over as open descriptors, so nothing has to be cleaned up. The table
 * tests walk through accepted and refused inputs, and the last two look at the file after a
 * refusal and at a stop requested beforehand.
 */
#include "downloads/download_verify.hpp"
#include "downloads/download_verify_internal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace launcher {
namespace {

using download::JobControl;
using download::StopMode;
using download_http::looks_like_html;
using download_http::verify_artifact;

constexpr char abc_digest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string bom = "\xEF\xBB\xBF";

// The descriptor is duplicated because fclose closes the one tmpfile opened; the copy keeps the
// unnamed file alive. The offset is left after the written bytes, so the digests expected below
// come out only if reading starts at byte 0 regardless of it.
managed_path::OpenFile file_with(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  managed_path::OpenFile open(::dup(::fileno(file)));
  std::fclose(file);
  EXPECT_EQ(::write(open.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return open;
}

InstallArtifact artifact(std::optional<std::uint64_t> size, std::optional<std::string> sha256) {
  return {"disc", "https://cdn.example/disc", "disc.bin", ArchiveFormat::raw, size, std::move(sha256)};
}

TEST(LooksLikeHtml, OpeningsAfterMarksAndWhiteSpace) {
  const struct {
    std::string bytes;
    bool html;
  } cases[] = {
      {"<!doctype html><p>", true},
      {bom + bom + " \t\r\n<!DOCTYPE HTML PUBLIC>", true},
      {"\xC2\xA0\xE3\x80\x80<Body>", true},  // no-break and ideographic spaces are white space
      {"<HEAD>", true},
      {"<html", true},
      {"<htm", false},
      {"<?xml version=\"1.0\"?><html>", false},
      {" " + bom + "<html>", false},              // a mark after white space is text
      {"\xFF<html>", false},                      // an invalid byte stands for U+FFFD
      {std::string(600, ' ') + "<html>", false},  // beyond the 512 bytes looked at
      {"PK\x03\x04<html>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_html(c.bytes), c.html) << c.bytes;
}

TEST(VerifyArtifact, SizeDigestAndHtmlChecks) {
  const std::string wrong_digest(64, '0');
  const std::string html = bom + "<!DOCTYPE html><html></html>";
  // Hashing the page itself makes both size and digest match, so the HTML check alone can refuse
  // that case.
  const auto html_digest = [&] {
    auto file = file_with(html);
    return sha256_file(file.fd())->sha256;
  }();
  const struct {
    std::string name;
    std::string bytes;
    InstallArtifact artifact;
    std::string code;  // empty: accepted
  } cases[] = {
      {"empty without size", "", artifact(std::nullopt, std::nullopt), codes::ARTIFACT_SIZE_MISMATCH},
      {"one byte short", "ab", artifact(3, wrong_digest), codes::ARTIFACT_SIZE_MISMATCH},
      {"one byte long", "abcd", artifact(3, wrong_digest), codes::ARTIFACT_SIZE_MISMATCH},
      {"right size, wrong digest", "abc", artifact(3, wrong_digest), codes::ARTIFACT_CHECKSUM_MISMATCH},
      {"nothing announced", "abc", artifact(std::nullopt, std::nullopt), ""},
      {"size and digest", "abc", artifact(3, abc_digest), ""},
      {"html that matches", html, artifact(html.size(), html_digest), codes::HTML_INSTEAD_OF_ARTIFACT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = file_with(c.bytes);
    const auto verified = verify_artifact(file, c.artifact, JobControl::unstoppable());
    if (c.code.empty()) {
      // Accepted cases must all hold "abc", because the digest and the size of 3 expected here are
      // fixed.
      ASSERT_TRUE(verified) << verified.error().display();
      EXPECT_EQ(verified->sha256, abc_digest);
      EXPECT_EQ(verified->size, 3u);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().code, c.code);
    }
  }
}

// A refusal for a wrong digest leaves the open file as it was: hashing it again still gives the
// digest of "abc".
TEST(VerifyArtifact, ChecksumMismatchKeepsTheFile) {
  auto file = file_with("abc");
  const auto verified = verify_artifact(file, artifact(3, std::string(64, 'f')), JobControl::unstoppable());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message,
            "A verificação do arquivo falhou. Reinicie o download para obter uma cópia íntegra.");
  EXPECT_EQ(sha256_file(file.fd())->sha256, abc_digest);
}

TEST(VerifyArtifact, StopRequestEndsIt) {
  for (const auto& [mode, code] :
       {std::pair{StopMode::pause, codes::DOWNLOAD_PAUSED}, std::pair{StopMode::cancel, codes::DOWNLOAD_CANCELED}}) {
    auto [sender, control] = JobControl::create();
    // The stop is requested before verification begins, so the outcome does not depend on timing.
    // With neither size nor digest announced, only the stop can make this file fail, and its mode
    // selects the code.
    sender.stop(mode);
    auto file = file_with(std::string(200'000, 'z'));
    const auto verified = verify_artifact(file, artifact(std::nullopt, std::nullopt), control);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, code);
  }
}

}  // namespace
}  // namespace launcher
