#pragma once
// What the module's own files and tests share; not part of its interface.
#include "downloads/download_verify.hpp"

namespace launcher::download_http {

// Whether the bytes begin like an HTML page (after byte-order marks and white space, a doctype or an
// html, head or body tag in any letter case). Looks at no more than the first `html_sniff_limit` bytes.
inline constexpr std::size_t html_sniff_limit = 512;
bool looks_like_html(std::span<const std::uint8_t> bytes);
bool looks_like_html(std::string_view bytes);
// "HTML_INSTEAD_OF_ARTIFACT": what the source sent is a web page, not the game's file.
LauncherError html_instead_of_artifact_error();

// The manifest's checks on what a file hashed to: not empty, the announced size, the announced SHA-256.
Result<void> check_artifact_digest(const FileDigest& digest, const InstallArtifact& artifact);

// "ARTIFACT_CHECKSUM_MISMATCH": a file this system wrote is no longer what it wrote.
LauncherError local_file_changed_error();

}  // namespace launcher::download_http
