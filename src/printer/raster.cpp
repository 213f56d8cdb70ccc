#include "printer/raster.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace haldrix::printer {

Image Image::Blank(int width, int height) {
  Image img;
  img.maxX = width;
  img.maxY = height;
  img.planes.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0xFFFF);
  return img;
}

namespace {

// Black when floor((299 R + 587 G + 114 B) / 1000) < 32768, that is when the
// sum is below 32768 × 1000. With each channel shifted by -32768 into signed
// 16 bits the constant part is exactly 32768 × 1000, so the test becomes
// "299 r + 587 g + 114 b < 0": signed 16-bit products that vectorise well.
inline std::int16_t centred(std::uint16_t c) {
  return static_cast<std::int16_t>(c ^ 0x8000U);
}

// Flags (1 = black) for `n` pixels of one row. Restrict pointers: the flag
// bytes never alias the pixels, which lets the compiler vectorise the loop.
void blackFlags(const std::uint16_t* __restrict r, const std::uint16_t* __restrict g,
                const std::uint16_t* __restrict b, std::uint8_t* __restrict f, int n) {
  for (int i = 0; i < n; ++i) {
    const std::int32_t sum = 299 * centred(r[i]) + 587 * centred(g[i]) + 114 * centred(b[i]);
    f[i] = sum < 0 ? 1 : 0;
  }
}

// Writes the packed rows of `image` straight into `out` (rows of
// headWidth / 8 bytes, already zeroed) with `stride` bytes between rows.
void packRows(const Image& image, int width, int height, int headWidth, unsigned char* out,
              std::size_t stride) {
  const int offset = width < headWidth ? (headWidth - width) / 2 : 0;
  const int visible = std::min(width, headWidth - offset);
  // One flag byte per dot, padded to whole bytes on both sides.
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(headWidth) + 8, 0);
  for (int row = 0; row < height; ++row) {
    unsigned char* line = out + static_cast<std::size_t>(row) * stride;
    const int y = image.minY + row;
    blackFlags(image.Row(0, y), image.Row(1, y), image.Row(2, y), flags.data() + offset, visible);
    // Eight flags (0 or 1, dot 0 first in memory) become one byte, dot 0 in
    // the top bit: the multiply gathers each flag into its bit position.
    for (int k = 0; k < headWidth / 8; ++k) {
      std::uint64_t eight = 0;
      std::memcpy(&eight, flags.data() + std::ptrdiff_t{8} * k, 8);
      line[k] = static_cast<unsigned char>((eight * 0x8040201008040201ULL) >> 56);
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
