#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace haldrix::testing {

// Small PNG and JPEG files made on the fly for decoder and printer tests.
struct PngLayout {
  int width = 1;
  int height = 1;
  int colorType = 2;  // PNG_COLOR_TYPE_*: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bitDepth = 8;
  std::vector<std::uint8_t> rows;     // packed sample bytes, big-endian for 16-bit, row after row
  std::vector<std::uint8_t> palette;  // RGB triples
  std::vector<std::uint8_t> trns;     // alpha per palette entry
  bool interlaced = false;            // Adam7
};

[[nodiscard]] std::string EncodePNG(const PngLayout& layout);
// 8-bit RGB (3 bytes per pixel) or grey (1 byte per pixel) at quality 95.
[[nodiscard]] std::string EncodeJPEG(int width, int height, bool grey,
                                     const std::vector<std::uint8_t>& pixels);

// The same file with other dimensions written into its header (PNG IHDR,
// checksum mended; JPEG start-of-frame): pixel data for the old size only.
[[nodiscard]] std::string ResizedPNG(std::string png, std::uint32_t width, std::uint32_t height);
[[nodiscard]] std::string ResizedJPEG(std::string jpeg, std::uint16_t width, std::uint16_t height);

// An opaque 8-bit RGB PNG: white, with a black block at (x, y, w, h).
[[nodiscard]] std::string BadgePNG(int width, int height, int x, int y, int w, int h);

}  // namespace haldrix::testing
