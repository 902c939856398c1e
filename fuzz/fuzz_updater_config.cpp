// The updater's settings entry: the look at its raw "endpoints" and the reading. Settings that read
// pass the https rule of their own endpoints.
#include <cstddef>
#include <cstdint>

#include "round_trip.hpp"
#include "updater/config.hpp"
#include "updater_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = launcher::fuzz::parse_capped(data, size);
  if (value.is_discarded()) return 0;
  (void)updater::raw_endpoints_pass_address_rule(value);
  const auto config = updater::Config::from_json(value);
  if (!config) return 0;
  if (!updater::Config::check_endpoints(config->endpoints, config->dangerous_insecure_transport_protocol)) {
    launcher::fuzz::finding("settings that read break their endpoint rule", value.dump());
  }
  return 0;
}
