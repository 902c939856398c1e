// The INI reader of the emulators' configuration files together with the update of the launcher's
// settings: whenever the reader accepts a text, the update gives a text the reader accepts, holding each
// setting once with its value and every other pair with its old value. A refused text is never updated.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "emulators/storage/emulator_storage_ini.hpp"
#include "round_trip.hpp"

namespace {

using namespace launcher::emulator_storage;

const std::vector<IniSetting> settings = {{"UI", "confirmClose", "false"},
                                          {"UI", "confirmClose\\default", "false"},
                                          {"Data Storage", "use_custom_storage", "true"},
                                          {"Data Storage", "nand_directory", "\"/data/a=b/nand/\""},
                                          {"Meta", "checkUpdateStart", "2"}};

void check(std::string_view text, IniKeyStyle style) {
  const auto ini = read_ini_text(text);
  const auto before = ini ? ini_values(*ini, style) : std::unexpected(ini.error());
  const auto updated = update_ini_text(text, style, settings);
  if (!before) {
    if (updated) launcher::fuzz::finding("a refused text was updated", text);
    return;
  }
  if (!updated) launcher::fuzz::finding("an accepted text could not be updated", text);
  const std::string_view result = *updated ? std::string_view(**updated) : text;
  const auto reread = read_ini_text(result);
  const auto after = reread ? ini_values(*reread, style) : std::unexpected(reread.error());
  if (!after) launcher::fuzz::finding("an updated text does not read", result);
  IniValues expected = *before;
  for (const IniSetting& setting : settings) expected[normalize_ini_setting(style, setting).value()] = setting.value;
  if (*after != expected) launcher::fuzz::finding("an update changed other values", result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const IniKeyStyle style : {IniKeyStyle::plain, IniKeyStyle::qtCaseSensitive, IniKeyStyle::qtCaseFolded}) {
    check(text, style);
  }
  return 0;
}
