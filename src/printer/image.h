#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace haldrix::printer {

// A decoded image: colours as 16-bit red, green and blue premultiplied by
// alpha, over the rectangle [minX, maxX) × [minY, maxY).
struct Image {
  int minX = 0;
  int minY = 0;
  int maxX = 0;
  int maxY = 0;
  std::vector<std::uint16_t> rgb;  // 3 values per pixel, rows top to bottom

  [[nodiscard]] int Width() const { return maxX - minX; }
  [[nodiscard]] int Height() const { return maxY - minY; }
  // Channels of the pixel at (x, y) in image coordinates.
  [[nodiscard]] const std::uint16_t* At(int x, int y) const {
    return rgb.data() +
           3 * (static_cast<std::size_t>(y - minY) * static_cast<std::size_t>(Width()) +
                static_cast<std::size_t>(x - minX));
  }
  [[nodiscard]] static Image Blank(int width, int height);
};

// Decoding refuses images larger than this before allocating: a badge is
// 720 dots wide and a few thousand rows at most.
inline constexpr int kMaxImageWidth = 8192;
inline constexpr int kMaxImageHeight = 20000;

// PNG or JPEG, recognised by their signature bytes. No gamma or colour
// profile is applied; 16-bit PNG samples keep 16 bits; straight alpha is
// premultiplied (truncating); JPEG YCbCr becomes RGB by the JFIF equations.
// Anything else: "image: unknown format".
[[nodiscard]] base::Result<Image> DecodeImage(std::string_view data);

}  // namespace haldrix::printer
