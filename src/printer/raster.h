#pragma once

#include <string>

#include "printer/image.h"

namespace haldrix::printer {

inline constexpr int kHeadDots = 720;  // print head width at 300 dpi
inline constexpr int kLineBytes = kHeadDots / 8;

// The whole Brother QL raster job for one label: 233 + 93 × height bytes,
// 62 mm continuous tape, auto cut, one uncompressed line per image row.
[[nodiscard]] std::string BrotherQLRaster(const Image& image);

// One bit per dot, lowest dot in the most significant bit; black where the
// luminance of the premultiplied colour is below 32768. Narrow images are
// centred on the head, wide ones cut on the right.
[[nodiscard]] std::string imageTo1Bit(const Image& image, int width, int height, int headWidth);

}  // namespace haldrix::printer
