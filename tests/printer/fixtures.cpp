/*
 * Builds test images: EncodePNG and EncodeJPEG encode in-memory pixel bytes with libpng and
 * libjpeg, BadgePNG draws a white RGB image with one black rectangle, and ResizedPNG and
 * ResizedJPEG rewrite the size fields of an encoded header so a small file claims huge dimensions
 * without its pixel data growing. ResizedPNG recomputes the IHDR chunk's CRC so the changed header
 * still passes the reader's checksum.
 */
#include "printer/fixtures.h"

#include <cstdio>
#include <string_view>

#include <png.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace haldrix::testing {

namespace {

// libpng calls this for each block of output; the io pointer is the string passed to
// png_set_write_fn.
void append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

std::string EncodePNG(const PngLayout& layout) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp to here; the structs are freed and an empty string is
  // returned.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width),
               static_cast<png_uint_32>(layout.height), layout.bitDepth, layout.colorType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    std::vector<png_color> colors;
    // The palette is read in groups of three bytes (red, green, blue); a trailing partial group is
    // dropped.
    for (std::size_t i = 0; i + 2 < layout.palette.size(); i += 3) {
      colors.push_back({layout.palette[i], layout.palette[i + 1], layout.palette[i + 2]});
    }
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  if (!layout.trns.empty()) {
    png_set_tRNS(png, info, layout.trns.data(), static_cast<int>(layout.trns.size()), nullptr);
  }
  png_write_info(png, info);
  // For Adam7 this returns seven passes, and each pass is given every full row, from which libpng
  // takes that pass's pixels.
  const int passes = png_set_interlace_handling(png);
  // layout.rows holds raw rows back to back with no filter byte, so each row's length is the total
  // divided by the height.
  const std::size_t rowBytes = layout.rows.size() / static_cast<std::size_t>(layout.height);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < layout.height; ++y) {
      png_write_row(png, layout.rows.data() + static_cast<std::size_t>(y) * rowBytes);
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string EncodeJPEG(int width, int height, bool grey, const std::vector<std::uint8_t>& pixels) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates the output buffer and sets buffer and size when compression finishes;
  // the bytes are copied out and the buffer freed.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const int stride = width * (grey ? 1 : 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data()) +
                   static_cast<std::size_t>(cinfo.next_scanline) * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

namespace {

// Writes v big-endian over existing bytes of s starting at at; the string must already be long
// enough.
void putBE(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xFF);
  }
}

// The standard CRC-32 that PNG chunks carry, computed bit by bit without a table: the register
// starts all ones and is inverted at the end.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

}  // namespace

std::string ResizedPNG(std::string png, std::uint32_t width, std::uint32_t height) {
  // Signature, then IHDR: length, type, width, height, five bytes, CRC.
  putBE(png, 16, width, 4);
  putBE(png, 20, height, 4);
  // PNG layout: 8-byte signature, then IHDR's length at 8, type at 12, width at 16, height at 20,
  // five one-byte fields at 24–28 and the CRC at 29, computed over the 17 bytes of type and data.
  putBE(png, 29, crc32(std::string_view(png).substr(12, 17)), 4);
  return png;
}

std::string ResizedJPEG(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Only a baseline frame header is searched for; without one the data is returned unchanged.
  const auto sof = jpeg.find("\xFF\xC0");
  if (sof != std::string::npos) {
    // Marker, length, precision, height, width.
    putBE(jpeg, sof + 5, height, 2);
    putBE(jpeg, sof + 7, width, 2);
  }
  return jpeg;
}

std::string BadgePNG(int width, int height, int x, int y, int w, int h) {
  PngLayout layout{.width = width, .height = height, .colorType = 2, .bitDepth = 8};
  layout.rows.assign(static_cast<std::size_t>(width) * height * 3, 0xFF);
  // The rectangle is clipped to the image, so parts outside the width or height are skipped.
  for (int r = y; r < y + h && r < height; ++r) {
    for (int c = x; c < x + w && c < width; ++c) {
      const std::size_t i = (static_cast<std::size_t>(r) * width + c) * 3;
      layout.rows[i] = layout.rows[i + 1] = layout.rows[i + 2] = 0;
    }
  }
  return EncodePNG(layout);
}

}  // namespace haldrix::testing
