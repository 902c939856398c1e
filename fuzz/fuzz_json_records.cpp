// The strict JSON reader over the records that arrive from outside: the catalog API's snapshot, access
// answer and install manifest, a game's receipt on disk, and the embedded emulator package list. Each
// input is tried as every one of them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/records/access.hpp"
#include "base/records/catalog.hpp"
#include "base/records/emulator.hpp"
#include "base/records/installation.hpp"
#include "base/records/manifest.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::json_round_trip<CatalogSnapshot>(text);
  fuzz::json_round_trip<InstallManifest>(text);
  fuzz::json_round_trip<ApiAccess>(text);
  fuzz::json_round_trip<Receipt>(text);
  fuzz::json_round_trip<std::vector<EmulatorPackage>>(text);
  return 0;
}
