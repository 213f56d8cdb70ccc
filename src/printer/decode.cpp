#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>
// clang-format off
#include <jpeglib.h>  // after <cstdio>: it uses FILE and size_t without including them
#include <jerror.h>
// clang-format on
#include <fmt/format.h>

#include "printer/image.h"

namespace haldrix::printer {

namespace {

base::Status checkSize(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return base::Fail("image has no pixels");
  }
  if (width > kMaxImageWidth || height > kMaxImageHeight) {
    return base::Fail(fmt::format("image of {} × {} exceeds the limit of {} × {}", width, height,
                                  kMaxImageWidth, kMaxImageHeight));
  }
  // What the planes take, plus whatever the decoder keeps besides them.
  const std::uint64_t bytes = width * height * 6;
  if (bytes > kMaxDecodedBytes) {
    return base::Fail(
        fmt::format("image of {} × {} needs {} MiB to decode, over the budget of {} MiB", width,
                    height, (bytes + (1 << 20) - 1) >> 20, kMaxDecodedBytes >> 20));
  }
  return {};
}

// --- PNG ---------------------------------------------------------------

struct PngSource {
  std::string_view data;
  std::size_t pos = 0;
  char error[200] = {};
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->data.size() - src->pos < n) {
    png_error(png, "unexpected EOF");
  }
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
}

void pngError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  if (message != src->error) {  // our own size check passes its text in place
    (void)std::snprintf(src->error, sizeof src->error, "%s", message);
  }
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// One row of 8-bit or 16-bit RGBA into the three planes, premultiplied.
void storePNGRow(const unsigned char* p, bool wide, png_uint_32 width, std::uint16_t* out,
                 std::size_t plane) {
  for (png_uint_32 x = 0; x < width; ++x) {
    if (wide) {
      std::uint16_t c[4];
      std::memcpy(c, p + 8 * static_cast<std::size_t>(x), sizeof c);
      for (std::size_t i = 0; i < 3; ++i) {
        out[i * plane] = static_cast<std::uint16_t>(std::uint32_t{c[i]} * c[3] / 0xFFFF);
      }
    } else {
      const unsigned char* c = p + 4 * static_cast<std::size_t>(x);
      for (std::size_t i = 0; i < 3; ++i) {
        out[i * plane] = static_cast<std::uint16_t>(std::uint32_t{c[i]} * 0x101 * c[3] / 0xFF);
      }
    }
    ++out;
  }
}

base::Result<Image> decodePNG(std::string_view data) {
  PngSource src{data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngError, pngWarning);
  if (png == nullptr) {
    return base::Fail("png: out of memory");
  }
  png_infop info = png_create_info_struct(png);
  // Buffers live on the heap behind a pointer that is never reassigned, so
  // a longjmp out of libpng cannot leave them in a stale register copy.
  struct Buffers {
    std::vector<unsigned char> raw;
    std::vector<png_bytep> rows;
    Image img;
  };
  const auto buffers = std::make_unique<Buffers>();
  auto& raw = buffers->raw;
  auto& rows = buffers->rows;
  auto& img = buffers->img;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return base::Fail(fmt::format("png: {}", src.error));
  }
  png_set_read_fn(png, &src, pngRead);
  // libpng's own checks, before it allocates for the header or a chunk.
  png_set_user_limits(png, kMaxImageWidth, kMaxImageHeight);
  png_set_chunk_malloc_max(png, kMaxPNGChunkBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The error text is copied out and destroyed before the longjmp, which
  // would skip its destructor.
  bool tooLarge = false;
  if (auto st = checkSize(width, height); !st) {
    (void)std::snprintf(src.error, sizeof src.error, "%s", st.error().Message().c_str());
    tooLarge = true;
  }
  if (tooLarge) {
    png_error(png, src.error);
  }
  const int colorType = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Expand to 8 or 16-bit RGBA with straight alpha; no gamma handling.
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (hasTRNS) {
    png_set_tRNS_to_alpha(png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTRNS) {
    png_set_add_alpha(png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  }
  if (depth == 16) {
    png_set_swap(png);  // host order on little-endian machines
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  const bool wide = png_get_bit_depth(png, info) == 16;
  // An interlaced image needs every row until its last pass; one row is
  // enough otherwise. The whole-image buffer counts against the budget.
  const std::uint64_t rawBytes = passes > 1 ? std::uint64_t{rowBytes} * height : rowBytes;
  if (passes > 1 && rawBytes + std::uint64_t{width} * height * 6 > kMaxDecodedBytes) {
    (void)std::snprintf(src.error, sizeof src.error,
                        "interlaced image of %u × %u needs more than the budget of %zu MiB", width,
                        height, kMaxDecodedBytes >> 20);
    png_error(png, src.error);
  }
  raw.resize(rawBytes);
  img.maxX = static_cast<int>(width);
  img.maxY = static_cast<int>(height);
  img.planes.resize(static_cast<std::size_t>(width) * height * 3);
  const std::size_t plane = img.PlaneSize();
  if (passes > 1) {
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
      rows[y] = raw.data() + y * rowBytes;
    }
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < height; ++y) {
      storePNGRow(rows[y], wide, width, img.planes.data() + std::size_t{y} * width, plane);
    }
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, raw.data(), nullptr);
      storePNGRow(raw.data(), wide, width, img.planes.data() + std::size_t{y} * width, plane);
    }
  }
  // Reading on to IEND: a file cut off after its pixel data is refused too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(img);
}

// --- JPEG --------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's own handler calls exit(); return to the decoder instead.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are quiet, but for those that say the data ran out: libjpeg
// goes on with grey rows in their place.
void jpegWarning(j_common_ptr cinfo, int level) {
  if (level == -1 &&
      (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    jpegErrorExit(cinfo);
  }
}

std::uint16_t clamp16(std::int32_t v) {
  // As the JFIF conversion with 16-bit output does: values past the range saturate.
  if ((static_cast<std::uint32_t>(v) & 0xFF000000U) == 0) {
    return static_cast<std::uint16_t>(v >> 8);
  }
  return static_cast<std::uint16_t>(~(v >> 31) & 0xFFFF);
}

base::Result<Image> decodeJPEG(std::string_view data) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegWarning;
  // Heap-held for the same reason as the PNG buffers.
  const auto image = std::make_unique<Image>();
  const auto lineBuffer = std::make_unique<std::vector<unsigned char>>();
  Image& img = *image;
  std::vector<unsigned char>& line = *lineBuffer;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return base::Fail(fmt::format("jpeg: {}", err.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  bool tooLarge = false;
  if (auto st = checkSize(cinfo.image_width, cinfo.image_height); !st) {
    (void)std::snprintf(err.message, sizeof err.message, "%s", st.error().Message().c_str());
    tooLarge = true;
  }
  if (tooLarge) {
    std::longjmp(err.jump, 1);
  }
  // libjpeg's own buffers get what the planes leave of the budget (0 would
  // mean no limit).
  cinfo.mem->max_memory_to_use =
      std::max<long>(1, static_cast<long>(kMaxDecodedBytes -
                                          std::size_t{cinfo.image_width} * cinfo.image_height * 6));
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (!grey && cinfo.jpeg_color_space != JCS_YCbCr && cinfo.jpeg_color_space != JCS_RGB) {
    (void)std::snprintf(err.message, sizeof err.message, "unsupported colour space");
    std::longjmp(err.jump, 1);
  }
  const bool ycc = cinfo.jpeg_color_space == JCS_YCbCr;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : (ycc ? JCS_YCbCr : JCS_RGB);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;  // chroma samples are replicated, not interpolated
  jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  const int comps = cinfo.output_components;
  img.maxX = width;
  img.maxY = height;
  img.planes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  const std::size_t plane = img.PlaneSize();
  line.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(comps));
  std::uint16_t* out = img.planes.data();
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = line.data();
    jpeg_read_scanlines(&cinfo, &row, 1);
    for (int x = 0; x < width; ++x) {
      const unsigned char* p =
          line.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(comps);
      if (grey) {
        const auto v = static_cast<std::uint16_t>(p[0] * 0x101);
        out[0] = out[plane] = out[2 * plane] = v;
      } else if (ycc) {
        // JFIF (full-range BT.601) with 16-bit precision.
        const std::int32_t yy = static_cast<std::int32_t>(p[0]) * 0x10101;
        const std::int32_t cb = static_cast<std::int32_t>(p[1]) - 128;
        const std::int32_t cr = static_cast<std::int32_t>(p[2]) - 128;
        out[0] = clamp16(yy + 91881 * cr);
        out[plane] = clamp16(yy - 22554 * cb - 46802 * cr);
        out[2 * plane] = clamp16(yy + 116130 * cb);
      } else {
        for (int i = 0; i < 3; ++i) {
          out[i * plane] = static_cast<std::uint16_t>(p[i] * 0x101);
        }
      }
      ++out;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(img);
}

}  // namespace

base::Result<Image> DecodeImage(std::string_view data) {
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (data.starts_with(kPNG)) {
    return decodePNG(data);
  }
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
      static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF) {
    return decodeJPEG(data);
  }
  return base::Fail("image: unknown format");
}

}  // namespace haldrix::printer
