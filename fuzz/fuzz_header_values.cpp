// The readers of single download header values: Retry-After, Content-Range (against an offset and a
// known size written in decimal) and the strong-ETag test. The input's NUL-separated parts: Retry-After,
// Content-Range, ETag, the offset, the known size (none when empty).
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "downloads/download_transfer.hpp"
#include "input_parts.hpp"
#include "queue/download_retry.hpp"
#include "round_trip.hpp"

namespace dh = launcher::download_http;
using launcher::fuzz::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [retry, range, etag, offset_text, known_text] = launcher::fuzz::input_parts<5>(data, size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  if (const auto wait = dh::retry_after(retry, now); wait && wait->count() < 0) finding("a negative wait", retry);

  std::uint64_t offset = 0;
  std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), offset);
  std::optional<std::uint64_t> known;
  if (!known_text.empty()) std::from_chars(known_text.data(), known_text.data() + known_text.size(), known.emplace());
  if (const auto total = dh::check_content_range(range, offset, known)) {
    if (*total <= offset) finding("a range accepted that starts at or past its total", range);
    if (known && *total != *known) finding("a range accepted whose total is not the known size", range);
  }

  if (dh::is_strong_etag(etag) && (etag.size() < 2 || etag.front() != '"' || etag.back() != '"')) {
    finding("an unquoted tag taken as strong", etag);
  }
  return 0;
}
