#pragma once

#include <array>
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
  // Three planes, red then green then blue, each Width × Height values with
  // rows top to bottom. Planes rather than interleaved pixels, so the
  // encoder's per-pixel arithmetic runs on whole vectors.
  std::vector<std::uint16_t> planes;

  [[nodiscard]] int Width() const { return maxX - minX; }
  [[nodiscard]] int Height() const { return maxY - minY; }
  [[nodiscard]] std::size_t PlaneSize() const {
    return static_cast<std::size_t>(Width()) * static_cast<std::size_t>(Height());
  }
  // Row `y` (image coordinates) of channel 0 (red), 1 (green) or 2 (blue).
  [[nodiscard]] const std::uint16_t* Row(int channel, int y) const {
    return planes.data() + static_cast<std::size_t>(channel) * PlaneSize() +
           static_cast<std::size_t>(y - minY) * static_cast<std::size_t>(Width());
  }
  [[nodiscard]] std::array<std::uint16_t, 3> Pixel(int x, int y) const {
    const auto i = static_cast<std::size_t>(x - minX);
    return {Row(0, y)[i], Row(1, y)[i], Row(2, y)[i]};
  }
  void Set(int x, int y, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    const std::size_t i = static_cast<std::size_t>(y - minY) * static_cast<std::size_t>(Width()) +
                          static_cast<std::size_t>(x - minX);
    planes[i] = r;
    planes[PlaneSize() + i] = g;
    planes[2 * PlaneSize() + i] = b;
  }
  [[nodiscard]] static Image Blank(int width, int height);
};

// Decoding refuses images larger than this before allocating: a badge is
// 720 dots wide and a few thousand rows at most. The budget caps what the
// decoded pixels and the decoder's own buffers take together.
inline constexpr int kMaxImageWidth = 4096;
inline constexpr int kMaxImageHeight = 20000;
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxPNGChunkBytes = std::size_t{4} << 20;

// PNG or JPEG, recognised by their signature bytes. No gamma or colour
// profile is applied; 16-bit PNG samples keep 16 bits; straight alpha is
// premultiplied (truncating); JPEG YCbCr becomes RGB by the JFIF equations.
// Anything else: "image: unknown format". Data that ends early fails rather
// than decoding into grey rows.
[[nodiscard]] base::Result<Image> DecodeImage(std::string_view data);

}  // namespace haldrix::printer
