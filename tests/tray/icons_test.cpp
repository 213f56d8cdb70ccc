/*
 * Checks the tray icon images. The fallback icons are a PNG wrapped in an ICO header, and the
 * state icons are the built-in logo with a coloured status dot. The helpers decode an icon back
 * into RGBA pixels and read single pixels, so each test can compare exact channel values at chosen
 * coordinates. The last test pins down the behaviour of the padSquare and resizeBilinear helpers.
 */
#include "tray/icons.h"

#include <gtest/gtest.h>

namespace haldrix::tray {
namespace {

// Skips the fixed 22-byte ICO header and decodes the PNG that follows. This assumes the icon holds
// exactly one image and that its data starts right after the header.
RGBAImage fromICO(const std::string& ico) {
  return decodePNG(std::string_view(ico).substr(22));
}

// Widens the four RGBA channels to ints so a failing EXPECT_EQ prints numbers rather than raw
// characters.
std::array<int, 4> px(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(IconsTest, ICOHeaderWrapsOnePNG) {
  const std::string ico = fallbackICO(kConnectedColour);
  const std::string_view head(ico.data(), 14);
  EXPECT_EQ(head, std::string_view("\x00\x00\x01\x00\x01\x00\x20\x20\x00\x00\x01\x00\x20\x00", 14));
  // Reads the four bytes after the fixed header as a little-endian length. It must equal
  // everything after the 22-byte header, which is the embedded PNG.
  const std::uint32_t length = static_cast<std::uint8_t>(ico[14]) |
                               static_cast<std::uint8_t>(ico[15]) << 8 |
                               static_cast<std::uint8_t>(ico[16]) << 16 |
                               static_cast<std::uint32_t>(static_cast<std::uint8_t>(ico[17])) << 24;
  EXPECT_EQ(length, ico.size() - 22);
  EXPECT_EQ(ico.substr(18, 4), std::string("\x16\x00\x00\x00", 4));
  // The embedded image must begin with the standard PNG signature.
  EXPECT_EQ(ico.substr(22, 8), "\x89PNG\r\n\x1a\n");
}

TEST(IconsTest, FallbackDiscs) {
  // An input that does not decode as a PNG forces plain filled discs in place of the logo.
  const Icons icons = MakeIcons("not a png");
  const RGBAImage img = fromICO(icons.disconnected);
  ASSERT_EQ(img.width, 32);
  // Pixels one step inside the top, bottom and right edges are filled, while edge pixels at 0 stay
  // fully transparent. This fixes the disc's extent within the 32-pixel square.
  EXPECT_EQ(px(img, 16, 1), (std::array{172, 20, 90, 255}));
  EXPECT_EQ(px(img, 16, 31), (std::array{172, 20, 90, 255}));
  EXPECT_EQ(px(img, 31, 16), (std::array{172, 20, 90, 255}));
  EXPECT_EQ(px(img, 16, 0), (std::array{0, 0, 0, 0}));
  EXPECT_EQ(px(img, 0, 16), (std::array{0, 0, 0, 0}));
  EXPECT_EQ(px(fromICO(icons.connected), 16, 16), (std::array{115, 170, 80, 255}));
  EXPECT_EQ(px(fromICO(icons.connecting), 16, 16), (std::array{219, 176, 36, 255}));
}

TEST(IconsTest, StatusDotAndRing) {
  const RGBAImage logo = decodePNG(BuiltInLogo());
  ASSERT_EQ(logo.width, 220);
  ASSERT_EQ(logo.height, 247);
  // Rebuilds the plain scaled logo the same way the icons are built, so pixels outside the status
  // overlay can be compared with it.
  const RGBAImage base = resizeBilinear(padSquare(logo), 32, 32);
  const Icons& icons = BuiltInIcons();
  const struct {
    const std::string* ico;
    std::array<int, 4> dot;
  } cases[] = {
      {&icons.connected, {115, 170, 80, 255}},
      {&icons.connecting, {219, 176, 36, 255}},
      {&icons.disconnected, {172, 20, 90, 255}},
  };
  for (const auto& c : cases) {
    const RGBAImage img = fromICO(*c.ico);
    EXPECT_EQ(px(img, 26, 26), c.dot);
    EXPECT_EQ(px(img, 31, 26), c.dot);
    // A dark ring separates the dot from the logo. The dot reaches the right edge at x=31, while
    // (21,21) and (5,5) stay identical to the plain logo, so the overlay touches only the
    // lower-right corner.
    EXPECT_EQ(px(img, 20, 26), (std::array{28, 25, 23, 255}));
    EXPECT_EQ(px(img, 22, 22), (std::array{28, 25, 23, 255}));
    EXPECT_EQ(px(img, 21, 21), px(base, 21, 21));
    EXPECT_EQ(px(img, 5, 5), px(base, 5, 5));
  }
}

TEST(IconsTest, PadAndResize) {
  RGBAImage tall{220, 247, std::vector<std::uint8_t>(220 * 247 * 4, 0)};
  tall.At(0, 0)[3] = 255;
  tall.At(0, 0)[0] = 9;
  // Padding a 220-wide image to 247 wide adds 27 columns, 13 of them on the left. The marked pixel
  // therefore moves from x=0 to x=13, and x=12 is transparent padding.
  const RGBAImage square = padSquare(tall);
  ASSERT_EQ(square.width, 247);
  EXPECT_EQ(px(square, 13, 0), (std::array{9, 0, 0, 255}));
  EXPECT_EQ(px(square, 12, 0), (std::array{0, 0, 0, 0}));

  // Equal opaque samples keep their colour exactly.
  RGBAImage flat{8, 8, {}};
  for (int i = 0; i < 64; ++i) {
    flat.pixels.insert(flat.pixels.end(), {200, 100, 50, 255});
  }
  const RGBAImage small = resizeBilinear(flat, 3, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(px(small, x, y), (std::array{200, 100, 50, 255}));
    }
  }
  // Partly covered pixels stay premultiplied: half alpha, half colour.
  RGBAImage half{2, 1, {255, 255, 255, 255, 0, 0, 0, 0}};
  // Averaging opaque white with fully transparent black gives (255+0)/2 = 127 in every channel,
  // alpha included.
  EXPECT_EQ(px(resizeBilinear(half, 1, 1), 0, 0), (std::array{127, 127, 127, 127}));
}

}  // namespace
}  // namespace haldrix::tray
