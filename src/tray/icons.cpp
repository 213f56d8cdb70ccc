/*
 * Builds the three tray icons as ICO bytes. The logo PNG is decoded with libpng, padded to a
 * square with transparent margins and scaled to 32 x 32. Each copy then gets a coloured dot for
 * one connection state and is re-encoded as PNG inside a one-image ICO header. When the logo does
 * not decode, plain coloured discs are used instead. BuiltInIcons does all this once for the
 * embedded logo and keeps the result.
 */
#include "tray/icons.h"

#include <cmath>
#include <cstring>

#include <png.h>

namespace haldrix::embedded {
extern const std::string_view kTrayLogoPNG;
}

namespace haldrix::tray {

namespace {

// The vector is zero-filled, so every pixel starts fully transparent.
RGBAImage blank(int width, int height) {
  return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
}

void putLE16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first, so 22 is written as the bytes 0x16, 0, 0, 0.
void putLE32(std::string& out, std::uint32_t v) {
  putLE16(out, v & 0xFFFF);
  putLE16(out, v >> 16);
}

}  // namespace

std::string encodePNG(const RGBAImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only measures the encoded size. A zero return from either call yields an empty
  // string.
  if (png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  // The measured size may exceed what the write used, so the string is cut to the bytes actually
  // written.
  out.resize(size);
  return out;
}

RGBAImage decodePNG(std::string_view data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Bytes that are not a PNG fail here and give an empty image, which MakeIcons detects by its
  // zero width.
  if (png_image_begin_read_from_memory(&png, data.data(), data.size()) == 0) {
    return {};
  }
  // Sample values as stored: no gamma or colour-space conversion.
  png.format = PNG_FORMAT_RGBA;
  RGBAImage out = blank(static_cast<int>(png.width), static_cast<int>(png.height));
  if (png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return {};
  }
  return out;
}

RGBAImage padSquare(const RGBAImage& image) {
  // A 40 x 20 logo gives a 40 x 40 canvas with 10 transparent rows above and below it. When the
  // gap is odd, the extra row goes at the bottom.
  const int size = std::max(image.width, image.height);
  RGBAImage out = blank(size, size);
  const int ox = (size - image.width) / 2;
  const int oy = (size - image.height) / 2;
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(out.At(ox, oy + y), image.At(0, y), static_cast<std::size_t>(image.width) * 4);
  }
  return out;
}

RGBAImage resizeBilinear(const RGBAImage& source, int width, int height) {
  RGBAImage out = blank(width, height);
  const int w = source.width;
  const int h = source.height;
  // Alpha-premultiplied 16-bit channels of a stored pixel.
  auto premultiplied = [&](int x, int y, int c) -> double {
    const std::uint8_t* p = source.At(x, y);
    const std::uint32_t a = p[3];
    if (c == 3) {
      return a * 257;
    }
    // Whole 16-bit values, as stored images hold them: the division truncates.
    return static_cast<double>((p[c] * 257U * a) / 255U);  // NOLINT(bugprone-integer-division)
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixel centres map to pixel centres. Shrinking 64 to 32 wide, x = 0 gives sx = 0.5 * 64 /
      // 32 - 0.5 = 0.5, blending source columns 0 and 1 equally. Enlarging 16 to 32, x = 0 gives
      // sx = -0.25: x1 becomes 0, x0 is clamped from -1 to 0, and fx = -0.25 yields weights of
      // 1.25 and -0.25.
      const double sx = ((x + 0.5) * w) / width - 0.5;
      const double sy = ((y + 0.5) * h) / height - 0.5;
      int x0 = static_cast<int>(std::floor(sx));
      int y0 = static_cast<int>(std::floor(sy));
      // Neighbours past the right or bottom edge repeat the last column or row.
      const int x1 = x0 + 1 < w ? x0 + 1 : w - 1;
      const int y1 = y0 + 1 < h ? y0 + 1 : h - 1;
      x0 = std::max(x0, 0);
      y0 = std::max(y0, 0);
      const double fx = sx - x0;
      const double fy = sy - y0;
      std::uint8_t* o = out.At(x, y);
      for (int c = 0; c < 4; ++c) {
        const double v =
            (premultiplied(x1, y1, c) * fx + premultiplied(x0, y1, c) * (1 - fx)) * fy +
            (premultiplied(x1, y0, c) * fx + premultiplied(x0, y0, c) * (1 - fx)) * (1 - fy);
        // Through a wide signed integer: enlarging can weight outside [0, 1].
        o[c] = static_cast<std::uint8_t>(static_cast<std::int64_t>(v) >> 8);
      }
    }
  }
  return out;
}

std::string toICO(const RGBAImage& image, int size) {
  const std::string png = encodePNG(image);
  std::string out;
  out.reserve(22 + png.size());
  // Six bytes of header and one 16-byte entry make 22, the image offset written below and the
  // count the facilities skip.
  putLE16(out, 0);  // reserved
  putLE16(out, 1);  // icon
  putLE16(out, 1);  // one image
  // The width and height bytes hold size as given, so 32 is stored as 32.
  out.push_back(static_cast<char>(size));
  out.push_back(static_cast<char>(size));
  out.push_back(0);  // no palette
  out.push_back(0);  // reserved
  putLE16(out, 1);   // planes
  putLE16(out, 32);  // bits per pixel
  putLE32(out, static_cast<std::uint32_t>(png.size()));
  putLE32(out, 22);
  out.append(png);
  return out;
}

std::string addStatusDot(const RGBAImage& base, Colour colour) {
  RGBAImage image = base;
  // The dot is centred at (26, 26) in the lower right corner. Pixels within 5 take the colour,
  // those up to 6.2 form a dark ring, and the rest of the 12 x 12 block is left alone. For
  // example, (31, 26) is at distance 5 and coloured, (20, 26) is at 6 and in the ring, and (20,
  // 20) is at about 8.5 and untouched. The base must be at least 32 x 32.
  for (int y = 20; y <= 31; ++y) {
    for (int x = 20; x <= 31; ++x) {
      const double d = std::sqrt(static_cast<double>((x - 26) * (x - 26) + (y - 26) * (y - 26)));
      std::uint8_t* p = image.At(x, y);
      if (d <= 5.0) {
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        p[3] = 255;
      } else if (d <= 6.2) {
        p[0] = 28;
        p[1] = 25;
        p[2] = 23;
        p[3] = 255;
      }
    }
  }
  return toICO(image, 32);
}

std::string fallbackICO(Colour colour) {
  RGBAImage image = blank(32, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // 225 is 15 squared: a disc of radius 15 about (16, 16), so (1, 16) is inside and (0, 16) is
      // outside.
      if ((x - 16) * (x - 16) + (y - 16) * (y - 16) <= 225) {
        std::uint8_t* p = image.At(x, y);
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        p[3] = colour.a;
      }
    }
  }
  return toICO(image, 32);
}

Icons MakeIcons(std::string_view logoPNG) {
  const RGBAImage logo = decodePNG(logoPNG);
  if (logo.width == 0 || logo.height == 0) {
    return {fallbackICO(kConnectedColour), fallbackICO(kConnectingColour),
            fallbackICO(kDisconnectedColour)};
  }
  // Padding first keeps the logo's proportions when it is scaled to the square icon.
  const RGBAImage base = resizeBilinear(padSquare(logo), 32, 32);
  return {addStatusDot(base, kConnectedColour), addStatusDot(base, kConnectingColour),
          addStatusDot(base, kDisconnectedColour)};
}

std::string_view BuiltInLogo() {
  return embedded::kTrayLogoPNG;
}

const Icons& BuiltInIcons() {
  // Built on the first call only; C++ makes any concurrent first callers wait for that one
  // initialisation.
  static const Icons icons = MakeIcons(BuiltInLogo());
  return icons;
}

}  // namespace haldrix::tray
