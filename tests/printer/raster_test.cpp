/*
 * Checks the printer-stream encoder byte for byte. BrotherQLRaster wraps the 1-bit rows from
 * imageTo1Bit between a fixed preamble and a single closing byte, and imageTo1Bit centres, crops
 * and thresholds an Image into 720 dots (90 bytes) per row. The helpers rebuild the expected
 * preamble and read dots back in the encoder's bit order, most significant bit first.
 */
#include "printer/raster.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace haldrix::printer {
namespace {

// The 232 bytes before the first raster line, for `lines` rows.
std::string preamble(std::uint32_t lines) {
  // 200 zero bytes, then 13 command bytes, so the row count starts at offset 213; StreamLayout and
  // the malformed-stream tests both rely on that offset.
  std::string p(200, '\0');
  p += std::string("\x1B\x40\x1B\x69\x61\x01\x1B\x69\x7A\x86\x0A\x3E\x00", 13);
  for (int i = 0; i < 4; ++i) {
    // The row count is written as four little-endian bytes: 300 becomes 2C 01 00 00.
    p.push_back(static_cast<char>((lines >> (8 * i)) & 0xFF));
  }
  // 15 more bytes bring the total to 200 + 13 + 4 + 15 = 232.
  p += std::string("\x00\x00\x1B\x69\x4D\x40\x1B\x69\x41\x01\x1B\x69\x64\x00\x00", 15);
  return p;
}

void setBlack(Image& img, int x, int y) {
  img.Set(x, y, 0, 0, 0);
}

// Index of the first set dot in a 90-byte line, or -1.
int firstDot(std::string_view line) {
  for (int dot = 0; dot < 720; ++dot) {
    // Dot 0 is bit 7 of byte 0, and dot 9 is bit 6 of byte 1.
    if ((static_cast<unsigned char>(line[dot / 8]) & (0x80 >> (dot % 8))) != 0) {
      return dot;
    }
  }
  return -1;
}

TEST(RasterTest, StreamLayout) {
  // A zero-row image still gets the full preamble and the closing byte: 232 + 1 = 233.
  const std::string empty = BrotherQLRaster(Image::Blank(720, 0));
  EXPECT_EQ(empty, preamble(0) + "\x1A");
  EXPECT_EQ(empty.size(), 233u);

  const std::string white = BrotherQLRaster(Image::Blank(720, 1));
  ASSERT_EQ(white.size(), 326u);
  EXPECT_EQ(white, preamble(1) + std::string("\x67\x00\x5A", 3) + std::string(90, '\0') + "\x1A");

  Image img = Image::Blank(720, 300);
  setBlack(img, 0, 0);
  const std::string job = BrotherQLRaster(img);
  // Each row adds 93 bytes: a 3-byte command prefix plus 90 data bytes.
  ASSERT_EQ(job.size(), 233u + 93u * 300u);
  EXPECT_EQ(job.substr(0, 232), preamble(300));
  // Offset 235 is the first data byte: 232 preamble bytes plus the 3-byte prefix.
  EXPECT_EQ(static_cast<unsigned char>(job[235]), 0x80)
      << "top-left dot is bit 7 of the first data byte";
  std::size_t commands = 0;
  for (std::size_t at = 232; at + 93 <= job.size(); at += 93) {
    commands += job.compare(at, 3, std::string("\x67\x00\x5A", 3)) == 0 ? 1 : 0;
  }
  EXPECT_EQ(commands, 300u) << "line count equals raster commands";
  EXPECT_EQ(job.back(), '\x1A');
  EXPECT_EQ(job.substr(213, 4), std::string("\x2C\x01\x00\x00", 4)) << "300 rows, little-endian";
}

TEST(RasterTest, CentringAndCutting) {
  const struct {
    int width;
    int blackX;
    int wantDot;  // -1: dropped
  } cases[] = {
      {720, 0, 0},     {700, 0, 10},   {701, 0, 9},    {800, 0, 0},
      {800, 719, 719}, {800, 720, -1}, {800, 799, -1}, {1, 0, 359},
  };
  // Narrower images are centred at offset (720 - width) / 2, rounded down: 700 gives 10, 701 gives
  // 9 and 1 gives 359. Wider images are not centred but cut on the right, so for 800 columns x =
  // 719 stays at dot 719, and x = 720 and beyond vanish.
  for (const auto& c : cases) {
    Image img = Image::Blank(c.width, 1);
    setBlack(img, c.blackX, 0);
    const std::string bits = imageTo1Bit(img, c.width, 1, 720);
    ASSERT_EQ(bits.size(), 90u);
    EXPECT_EQ(firstDot(bits), c.wantDot) << c.width << " wide, black at " << c.blackX;
  }
}

TEST(RasterTest, Thresholds) {
  const struct {
    std::uint16_t r, g, b;
    bool black;
  } cases[] = {
      {127 * 257, 127 * 257, 127 * 257, true},  // grey 127
      {128 * 257, 128 * 257, 128 * 257, false},
      {32767, 32767, 32767, true},
      {32768, 32768, 32768, false},
      {0, 0, 0, true},       // transparent (premultiplied to zero)
      {65535, 0, 0, true},   // red: luminance 19594
      {0, 65535, 0, false},  // green: 38469
  };
  // Grey 127 scales to 127 * 257 = 32639, below the 32768 threshold, so it prints black; 128 * 257
  // = 32896 stays white. Pure red gives 299 * 65535 / 1000 = 19594 (black), and pure green gives
  // 38469 (white).
  for (const auto& c : cases) {
    Image img = Image::Blank(720, 1);
    img.Set(0, 0, c.r, c.g, c.b);
    EXPECT_EQ(firstDot(imageTo1Bit(img, 720, 1, 720)) == 0, c.black)
        << c.r << "," << c.g << "," << c.b;
  }
}

TEST(RasterTest, MatchesTheLuminanceFormulaOnRandomColours) {
  // Random colours clustered around the threshold, against the formula
  // written out plainly: the encoder's arithmetic is rearranged for speed.
  std::mt19937 rng(1234);
  // Even rows stay within 600 of the threshold, where rounding differences would show; odd rows
  // cover the full range.
  std::uniform_int_distribution<int> near(32768 - 600, 32768 + 600);
  std::uniform_int_distribution<int> any(0, 65535);
  Image img = Image::Blank(720, 100);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 720; ++x) {
      auto pick = [&] { return static_cast<std::uint16_t>(y % 2 == 0 ? near(rng) : any(rng)); };
      img.Set(x, y, pick(), pick(), pick());
    }
  }
  const std::string bits = imageTo1Bit(img, 720, 100, 720);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 720; ++x) {
      const auto p = img.Pixel(x, y);
      // Integer division truncates, and a dot is black exactly when the result is below 32768.
      const std::uint32_t lum = (299U * p[0] + 587U * p[1] + 114U * p[2]) / 1000U;
      const bool black =
          (static_cast<unsigned char>(bits[y * 90 + x / 8]) & (0x80 >> (x % 8))) != 0;
      ASSERT_EQ(black, lum < 32768U) << x << "," << y;
    }
  }
}

TEST(RasterTest, BoundsNeedNotStartAtZero) {
  Image zero = Image::Blank(700, 3);
  setBlack(zero, 4, 1);
  Image shifted = zero;
  // The copy keeps the same pixels but has different bounds, so the two streams are equal only if
  // the encoder reads pixels relative to minX and minY.
  shifted.minX = 5;
  shifted.maxX = 705;
  shifted.minY = -7;
  shifted.maxY = -4;
  EXPECT_EQ(BrotherQLRaster(shifted), BrotherQLRaster(zero));
}

}  // namespace
}  // namespace haldrix::printer
