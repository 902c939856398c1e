#pragma once
// The default window icon: PNG images of one picture at several square sizes, compiled into the program
// by the build, decoded at start into the red-green-blue-alpha images the context carries.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app_context/context.hpp"

namespace app_context {

// One image as the build stores it: a PNG file and the width and height it must have.
struct StoredIconImage {
  std::uint32_t size = 0;
  std::span<const unsigned char> png;
};

// Every stored image decoded, in the stored order; the error names the first image that fails.
std::expected<std::vector<Icon>, std::string> load_window_icon(std::span<const StoredIconImage> stored);

// The icon for the context: every image, or none when one fails, which is reported on standard error
// ("failed to load the default window icon from the application icon resource: " and the reason).
std::vector<Icon> default_window_icon(std::span<const StoredIconImage> stored);

}  // namespace app_context
