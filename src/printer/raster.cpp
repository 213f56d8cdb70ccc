#include "printer/raster.h"

#include <algorithm>
#include <cstring>

namespace haldrix::printer {

Image Image::Blank(int width, int height) {
  Image img;
  img.maxX = width;
  img.maxY = height;
  img.rgb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0xFFFF);
  return img;
}

namespace {

// Writes the packed rows of `image` straight into `out` (rows of
// headWidth / 8 bytes, already zeroed) with `stride` bytes between rows.
void packRows(const Image& image, int width, int height, int headWidth, unsigned char* out,
              std::size_t stride) {
  const int offset = width < headWidth ? (headWidth - width) / 2 : 0;
  const int visible = std::min(width, headWidth - offset);
  for (int row = 0; row < height; ++row) {
    unsigned char* line = out + static_cast<std::size_t>(row) * stride;
    const std::uint16_t* px = image.At(image.minX, image.minY + row);
    for (int col = 0; col < visible; ++col, px += 3) {
      const std::uint32_t lum = (299U * px[0] + 587U * px[1] + 114U * px[2]) / 1000U;
      if (lum < 32768U) {
        const int dot = offset + col;
        line[dot >> 3] |= static_cast<unsigned char>(0x80U >> (dot & 7));
      }
    }
  }
}

}  // namespace

std::string imageTo1Bit(const Image& image, int width, int height, int headWidth) {
  const std::size_t stride = static_cast<std::size_t>(headWidth / 8);
  std::string out(static_cast<std::size_t>(height) * stride, '\0');
  if (width > 0 && height > 0) {
    packRows(image, width, height, headWidth, reinterpret_cast<unsigned char*>(out.data()), stride);
  }
  return out;
}

std::string BrotherQLRaster(const Image& image) {
  const int width = image.Width();
  const int height = std::max(image.Height(), 0);
  const auto h = static_cast<std::uint32_t>(height);
  std::string job;
  job.reserve(233 + 93 * static_cast<std::size_t>(height));
  job.append(200, '\0');              // invalidate
  job.append("\x1B\x40", 2);          // initialize
  job.append("\x1B\x69\x61\x01", 4);  // raster mode
  job.append("\x1B\x69\x7A\x86\x0A\x3E\x00",
             7);  // print information: flags, continuous, 62 mm, length 0
  job.push_back(static_cast<char>(h & 0xFF));
  job.push_back(static_cast<char>((h >> 8) & 0xFF));
  job.push_back(static_cast<char>((h >> 16) & 0xFF));
  job.push_back(static_cast<char>((h >> 24) & 0xFF));
  job.append("\x00\x00", 2);              // starting page, fixed 0
  job.append("\x1B\x69\x4D\x40", 4);      // auto cut on
  job.append("\x1B\x69\x41\x01", 4);      // cut every label
  job.append("\x1B\x69\x64\x00\x00", 5);  // no margin
  // Raster lines: each "g 00 5A" header followed by its 90 data bytes,
  // packed in place so the job is built in one buffer.
  const std::size_t linesAt = job.size();
  job.resize(linesAt + 93 * static_cast<std::size_t>(height), '\0');
  auto* lines = reinterpret_cast<unsigned char*>(job.data() + linesAt);
  for (int row = 0; row < height; ++row) {
    unsigned char* cmd = lines + 93 * static_cast<std::size_t>(row);
    cmd[0] = 0x67;
    cmd[1] = 0x00;
    cmd[2] = 0x5A;
  }
  if (height > 0 && width > 0) {
    packRows(image, width, height, kHeadDots, lines + 3, 93);
  }
  job.push_back('\x1A');  // print with feed and cut
  return job;
}

}  // namespace haldrix::printer
