/*
 * Checks the window icon on both paths: the images built into the program must decode to the
 * expected sizes and colours, and a bad image must lead to no icon and one warning line. The
 * failing cases are made from the build's own images, cut short or recorded under a wrong size,
 * and from plain text.
 */
#include "window_icon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generated.hpp"

namespace app_context {
namespace {

constexpr std::string_view warning = "failed to load the default window icon from the application icon resource: ";

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(WindowIcon, TheBuildsIconHasEverySizeADesktopUsesInRgbaOrder) {
  const Context context = generated_context(EmbeddedAssets({}, {}, {}));
  const auto& icon = context.default_window_icon;
  std::vector<std::uint32_t> sizes;
  for (const auto& image : icon) {
    EXPECT_EQ(image.width, image.height);
    EXPECT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    sizes.push_back(image.width);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 32, 48, 64, 128, 256}));
  // Stops before back(), which must not be called on an empty list.
  ASSERT_EQ(sizes.size(), 6u);
  // The drawing: a rounded tile (its corner outside it, transparent) with the controller's lavender
  // #d3c7f5 at the centre; read back as red, green, blue, alpha.
  const Icon& large = icon.back();
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // Rows follow each other without padding at 4 bytes a pixel. For (128, 128) in the 256 px
    // image the offset is (128 * 256 + 128) * 4 = 131584.
    const auto* p = &large.rgba[(std::size_t{y} * large.width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(128, 128), (std::vector<int>{0xd3, 0xc7, 0xf5, 0xff}));
}

TEST(WindowIcon, AnImageThatCannotBeReadLeavesNoIconAndWritesTheWarning) {
  ASSERT_EQ(generated::window_icon.size(), 6u);
  // By the order checked above these are the 16 and 32 px images.
  const StoredIconImage small = generated::window_icon[0], medium = generated::window_icon[1];
  const std::string garbage = "not a picture at all, and longer than a PNG signature";
  const struct {
    std::string name;
    std::vector<StoredIconImage> stored;
    // Only the start of the reason is compared, because the rest of a decoding error is libpng's
    // own wording.
    std::string reason;
  } cases[] = {
      {"no images", {}, "the program holds no icon image"},
      {"not a PNG", {{16, bytes_of(garbage)}}, "16 px image: "},
      {"cut short", {small, {32, medium.png.first(medium.png.size() / 2)}}, "32 px image: "},
      {"another size than recorded", {{32, small.png}}, "32 px image: it is 16 x 16"},
      {"empty", {small, {32, {}}}, "32 px image: "},
  };
  for (const auto& c : cases) {
    // Runs before the capture begins; the loader returns its error and prints nothing, so the text
    // captured below comes from default_window_icon.
    EXPECT_FALSE(load_window_icon(c.stored)) << c.name;
    testing::internal::CaptureStderr();
    // Two cases begin with a good image and still expect an empty result: one failure discards the
    // images already decoded.
    EXPECT_TRUE(default_window_icon(c.stored).empty()) << c.name;
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written.starts_with(std::string(warning) + c.reason)) << c.name << ": " << written;
    // The only line break is the last character, so the warning stays on one line.
    EXPECT_TRUE(written.ends_with("\n") && written.find('\n') == written.size() - 1) << c.name << ": " << written;
  }
}

}  // namespace
}  // namespace app_context
