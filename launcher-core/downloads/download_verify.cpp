#include "downloads/download_verify.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "downloads/download_verify_internal.hpp"
#include "queue/download_retry.hpp"

namespace launcher::download_http {
namespace {

// Every opening is ASCII, so comparing bytes with ASCII letters folded is the same as comparing the
// decoded text: a replaced invalid sequence or any other non-ASCII character never matches.
bool starts_with_folded(std::span<const std::uint8_t> text, std::string_view opening) {
  if (text.size() < opening.size()) return false;
  return std::equal(opening.begin(), opening.end(), text.begin(), [](char want, std::uint8_t got) {
    const auto lower = got >= 'A' && got <= 'Z' ? static_cast<std::uint8_t>(got - 'A' + 'a') : got;
    return lower == static_cast<std::uint8_t>(want);
  });
}

// The offset of the first character that is neither a leading byte-order mark nor the white space
// after the marks. An invalid sequence stops the skipping: it stands for U+FFFD, which is neither.
std::size_t skip_marks_and_space(std::span<const std::uint8_t> text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  bool marks = true;
  while (offset < length) {
    std::int32_t next = offset;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (marks && c == 0xFEFF) {
      offset = next;
      continue;
    }
    marks = false;
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    offset = next;
  }
  return static_cast<std::size_t>(offset);
}

// The control is looked at before the read has a say, so a stop is never lost to more reading.
Result<void> ensure_not_stopped(const download::JobControl& control) {
  if (control.value() != 0 || control.stop_signal().stop_requested()) {
    return std::unexpected(interrupted_error(control.value()));
  }
  return {};
}

}  // namespace

bool looks_like_html(std::span<const std::uint8_t> bytes) {
  const auto head = bytes.first(std::min(bytes.size(), html_sniff_limit));
  const auto rest = head.subspan(skip_marks_and_space(head));
  constexpr std::array<std::string_view, 4> openings{"<!doctype html", "<html", "<head", "<body"};
  return std::ranges::any_of(openings, [&](std::string_view opening) { return starts_with_folded(rest, opening); });
}

LauncherError html_instead_of_artifact_error() {
  return {codes::HTML_INSTEAD_OF_ARTIFACT, "A origem retornou uma página HTML em vez do arquivo do jogo."};
}

bool looks_like_html(std::string_view bytes) {
  return looks_like_html(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<FileDigest> verify_artifact(const managed_path::OpenFile& file, const InstallArtifact& artifact,
                                   const download::JobControl& control) {
  if (::fdatasync(file.fd()) != 0) return std::unexpected(LauncherError::from_io_error(errno));
  const auto stop_check = [&] { return ensure_not_stopped(control); };
  const auto block_check = [&](std::span<const std::uint8_t> block, std::uint64_t offset) -> Result<void> {
    if (auto running = ensure_not_stopped(control); !running) return running;
    if (offset == 0 && looks_like_html(block)) return std::unexpected(html_instead_of_artifact_error());
    return {};
  };
  auto digest = sha256_file(file.fd(), stop_check, block_check);
  if (!digest) return digest;
  if (auto checked = check_artifact_digest(*digest, artifact); !checked) return std::unexpected(checked.error());
  return digest;
}

Result<void> check_artifact_digest(const FileDigest& digest, const InstallArtifact& artifact) {
  if (digest.size == 0 || (artifact.size_bytes && *artifact.size_bytes != digest.size)) {
    return fail(codes::ARTIFACT_SIZE_MISMATCH, "O tamanho recebido não corresponde ao arquivo esperado.");
  }
  if (artifact.sha256 && *artifact.sha256 != digest.sha256) {
    return fail(codes::ARTIFACT_CHECKSUM_MISMATCH,
                "A verificação do arquivo falhou. Reinicie o download para obter uma cópia íntegra.");
  }
  return {};
}

LauncherError local_file_changed_error() {
  return {codes::ARTIFACT_CHECKSUM_MISMATCH,
          "O arquivo local foi alterado. Reinicie o download para obter uma cópia íntegra."};
}

}  // namespace launcher::download_http
