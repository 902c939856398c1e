// The release manifest an update endpoint answers, in both its forms, and the version text alone. A
// manifest that reads gives a version whose text reads back as the same version, and for each of its
// platforms an address that serializes and parses back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"
#include "updater_json.hpp"

using launcher::fuzz::finding;

namespace {

void check_version(const updater::Version& version) {
  const auto text = version.to_string();
  const auto again = updater::Version::parse(text);
  if (!again || !(*again == version)) finding("a version text that does not read back", text);
}

void check_release(const updater::RemoteRelease& release) {
  check_version(release.version);
  const auto* platforms = std::get_if<updater::StaticRelease>(&release.data);
  if (platforms == nullptr) return;
  for (const auto& [key, platform] : platforms->platforms) {
    const auto address = release.url_for(key);
    if (!address || !release.signature_for(key)) finding("a listed platform without its download", key);
    const auto href = address->href();
    const auto again = launcher::url::parse(href);
    if (!again || !(*again == *address)) finding("a platform address that does not read back", href);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto version = updater::Version::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    check_version(*version);
  }
  const auto value = launcher::fuzz::parse_capped(data, size);
  if (value.is_discarded()) return 0;
  if (const auto release = updater::RemoteRelease::deserialize(value)) check_release(*release);
  return 0;
}
