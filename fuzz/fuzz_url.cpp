// The URL parser over one input, alone and relative to a base. A parsed URL must serialize to a text
// that parses back to the same URL and serializes to the same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.hpp"
#include "round_trip.hpp"

namespace url = launcher::url;

namespace {

void check_round_trip(const url::Url& parsed) {
  const auto href = parsed.href();
  const auto again = url::parse(href);
  if (!again) launcher::fuzz::finding("a serialized URL does not parse", href);
  if (!(*again == parsed)) launcher::fuzz::finding("a serialized URL parses as another URL", href);
  if (again->href() != href) launcher::fuzz::finding("a serialized URL serializes differently", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = url::parse("https://user:secret@example.test:8443/a/b/c?query#fragment");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = url::parse(text)) check_round_trip(*parsed);
  if (const auto parsed = url::parse(text, &*base)) check_round_trip(*parsed);
  (void)url::form_urlencode(text);
  return 0;
}
