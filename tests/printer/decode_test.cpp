/*
 * Tests DecodeImage, which turns PNG or JPEG bytes into an Image of 16-bit channels read through
 * Pixel. PNG cases built by the fixtures cover each colour type, bit depth, palette transparency
 * and interlacing, and check that 8-bit values are widened by × 257 and that alpha is multiplied
 * into the colour, as if over black. Hostile cases check that unknown formats, truncated or
 * corrupt data and headers whose sizes would need too much memory are refused with an error whose
 * text starts with the format name.
 */
#include <gtest/gtest.h>

#include "printer/fixtures.h"
#include "printer/image.h"

namespace haldrix::printer {
namespace {

using testing::EncodePNG;
using testing::PngLayout;

// Only the first three channels are compared, so any fourth channel is ignored.
std::vector<std::uint16_t> pixel(const Image& img, int x, int y) {
  const auto p = img.Pixel(x, y);
  return {p[0], p[1], p[2]};
}

TEST(DecodeTest, PNGForms) {
  const struct {
    const char* what;
    PngLayout layout;
    std::vector<std::uint16_t> want;  // the first pixel
  } cases[] = {
      {"rgb 8", {.colorType = 2, .bitDepth = 8, .rows = {10, 20, 30}}, {2570, 5140, 7710}},
      {"rgba 8 opaque",
       {.colorType = 6, .bitDepth = 8, .rows = {255, 255, 255, 255}},
       {65535, 65535, 65535}},
      {"rgba 8 white alpha 127",
       {.colorType = 6, .bitDepth = 8, .rows = {255, 255, 255, 127}},
       {32639, 32639, 32639}},
      {"rgba 8 white alpha 128",
       {.colorType = 6, .bitDepth = 8, .rows = {255, 255, 255, 128}},
       {32896, 32896, 32896}},
      {"rgba 8 transparent",
       {.colorType = 6, .bitDepth = 8, .rows = {255, 255, 255, 0}},
       {0, 0, 0}},
      {"grey 8", {.colorType = 0, .bitDepth = 8, .rows = {127}}, {32639, 32639, 32639}},
      {"grey 1", {.colorType = 0, .bitDepth = 1, .rows = {0x80}}, {65535, 65535, 65535}},
      {"grey alpha 8", {.colorType = 4, .bitDepth = 8, .rows = {200, 51}}, {10280, 10280, 10280}},
      {"palette with tRNS",
       {.colorType = 3,
        .bitDepth = 8,
        .rows = {1},
        .palette = {0, 0, 0, 255, 0, 0},
        .trns = {255, 128}},
       {32896, 0, 0}},
      {"rgb 8 interlaced",
       {.colorType = 2, .bitDepth = 8, .rows = {10, 20, 30}, .interlaced = true},
       {2570, 5140, 7710}},
      {"rgb 16 kept at 16 bits",
       {.colorType = 2, .bitDepth = 16, .rows = {0x12, 0x34, 0xAB, 0xCD, 0, 1}},
       {0x1234, 0xABCD, 1}},
      {"rgba 16",
       {.colorType = 6, .bitDepth = 16, .rows = {0xFF, 0xFF, 0, 0, 0, 0, 0x80, 0x00}},
       {32768, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto img = DecodeImage(EncodePNG(c.layout));
    ASSERT_TRUE(img.has_value()) << c.what << ": " << img.error().Message();
    EXPECT_EQ(img->Width(), 1) << c.what;
    EXPECT_EQ(pixel(*img, 0, 0), c.want) << c.what;
  }
}

TEST(DecodeTest, JPEG) {
  std::vector<std::uint8_t> rgb(16 * 16 * 3, 255);
  // The first 8 of 16 rows are black, 8 × 16 × 3 bytes; JPEG is lossy, so the checks below use
  // thresholds well clear of both halves.
  for (int i = 0; i < 8 * 16 * 3; ++i) {
    rgb[static_cast<std::size_t>(i)] = 0;  // top half black
  }
  const auto img = DecodeImage(testing::EncodeJPEG(16, 16, false, rgb));
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->Width(), 16);
  EXPECT_EQ(img->Height(), 16);
  for (auto v : pixel(*img, 3, 2)) {
    EXPECT_LT(v, 2000);
  }
  for (auto v : pixel(*img, 3, 13)) {
    EXPECT_GT(v, 63000);
  }
  const auto grey =
      DecodeImage(testing::EncodeJPEG(8, 8, true, std::vector<std::uint8_t>(64, 128)));
  ASSERT_TRUE(grey.has_value());
  // A flat grey block survives JPEG exactly, so 128 widens to 128 × 257.
  EXPECT_EQ(pixel(*grey, 0, 0), (std::vector<std::uint16_t>{128 * 257, 128 * 257, 128 * 257}));
}

TEST(DecodeTest, HostileInput) {
  const std::string png = testing::BadgePNG(64, 64, 0, 0, 10, 10);
  // A header that declares 100000 × 1: refused before any pixel memory.
  PngLayout huge{.width = 100000, .height = 1, .colorType = 0, .bitDepth = 1};
  huge.rows.assign(100000 / 8, 0);
  const std::string jpeg = testing::EncodeJPEG(8, 8, true, std::vector<std::uint8_t>(64, 0));
  std::vector<std::uint8_t> noise(64 * 64);
  for (std::size_t i = 0; i < noise.size(); ++i) {
    // The varying values make the JPEG carry real pixel data, so cutting it short removes scan
    // data rather than only headers.
    noise[i] = static_cast<std::uint8_t>(i * 37 % 251);
  }
  const std::string noisyJPEG = testing::EncodeJPEG(64, 64, true, noise);
  const std::string rgba16 =
      EncodePNG({.colorType = 6, .bitDepth = 16, .rows = std::vector<std::uint8_t>(8, 0xFF)});
  const struct {
    const char* what;
    std::string data;
    const char* prefix;
  } cases[] = {
      {"zero bytes", "", "image: unknown format"},
      {"GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00", "image: unknown format"},
      {"truncated PNG", png.substr(0, png.size() / 2), "png: "},
      {"PNG signature only", png.substr(0, 8), "png: "},
      {"PNG without IEND", png.substr(0, png.size() - 12), "png: "},
      {"huge PNG", EncodePNG(huge), "png: Invalid IHDR data"},
      // Headers that would make the decoder allocate gigabytes.
      {"PNG 16-bit RGBA 4096 × 20000", testing::ResizedPNG(rgba16, 4096, 20000),
       "png: image of 4096 × 20000 needs 469 MiB to decode, over the budget of 64 MiB"},
      {"PNG 8192 × 20000", testing::ResizedPNG(rgba16, 8192, 20000), "png: Invalid IHDR data"},
      {"JPEG 4000 × 4000", testing::ResizedJPEG(jpeg, 4000, 4000),
       "jpeg: image of 4000 × 4000 needs 92 MiB to decode, over the budget of 64 MiB"},
      {"JPEG 60000 × 60000", testing::ResizedJPEG(jpeg, 60000, 60000), "jpeg: image of 60000"},
      {"truncated JPEG header", jpeg.substr(0, 20), "jpeg: "},
      // Cut in the middle of its pixel data: libjpeg would fill grey rows.
      {"truncated JPEG data", noisyJPEG.substr(0, noisyJPEG.size() * 3 / 4), "jpeg: "},
      {"JPEG without EOI", noisyJPEG.substr(0, noisyJPEG.size() - 2), "jpeg: "},
      {"corrupt PNG data",
       [&] {
         std::string d = png;
         d[d.size() / 2] ^= 0x55;
         return d;
       }(),
       "png: "},
  };
  for (const auto& c : cases) {
    const auto img = DecodeImage(c.data);
    // Each case must fail, and only the message prefix is matched so the library's own detail may
    // vary.
    ASSERT_FALSE(img.has_value()) << c.what;
    EXPECT_TRUE(img.error().Message().starts_with(c.prefix))
        << c.what << ": " << img.error().Message();
  }
  // Within the limits: a long badge decodes.
  EXPECT_TRUE(DecodeImage(testing::BadgePNG(720, 3000, 0, 0, 5, 5)).has_value());
}

}  // namespace
}  // namespace haldrix::printer
