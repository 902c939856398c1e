#include "window_icon.hpp"

#include <png.h>

#include <cstdio>

namespace app_context {

namespace {

// Releases what libpng holds for an image, whichever way its reading ends.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

std::expected<Icon, std::string> decode(const StoredIconImage& stored) {
  const std::string name = std::to_string(stored.size) + " px image: ";
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, stored.png.data(), stored.png.size())) {
    return std::unexpected(name + png.image.message);
  }
  // The recorded size bounds the pixels kept: an image of another size is refused before it is read.
  if (png.image.width != stored.size || png.image.height != stored.size) {
    return std::unexpected(name + "it is " + std::to_string(png.image.width) + " x " +
                           std::to_string(png.image.height));
  }
  png.image.format = PNG_FORMAT_RGBA;
  Icon icon{png.image.width, png.image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png.image))};
  if (!png_image_finish_read(&png.image, nullptr, icon.rgba.data(), 0, nullptr)) {
    return std::unexpected(name + png.image.message);
  }
  return icon;
}

}  // namespace

std::expected<std::vector<Icon>, std::string> load_window_icon(std::span<const StoredIconImage> stored) {
  if (stored.empty()) return std::unexpected(std::string("the program holds no icon image"));
  std::vector<Icon> icon;
  for (const auto& image : stored) {
    auto decoded = decode(image);
    if (!decoded) return std::unexpected(decoded.error());
    icon.push_back(*std::move(decoded));
  }
  return icon;
}

std::vector<Icon> default_window_icon(std::span<const StoredIconImage> stored) {
  auto icon = load_window_icon(stored);
  if (icon) return *std::move(icon);
  // The window then keeps the desktop's default icon; the start goes on.
  std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n",
               icon.error().c_str());
  return {};
}

}  // namespace app_context
