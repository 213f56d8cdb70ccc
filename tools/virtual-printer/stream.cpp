/*
 * Parses a raw printer command stream into a ParsedJob and renders its raster lines as a 1-bit
 * PNG. ParseJob walks the bytes once with a single offset, dispatching on each command byte, and
 * records every deviation as a text problem instead of failing. It keeps whatever lines it has
 * collected. LabelPNG only reads the lines that ParseJob collected.
 */
#include "stream.h"

#include <fmt/format.h>
#include <png.h>

namespace haldrix::tools {

namespace {

// 90 bytes at 8 dots per byte gives 720 dots, the PNG width used below.
constexpr std::size_t kLineBytes = 90;

// Reading bytes as unsigned keeps comparisons with hex values and the shifts below independent of
// char signedness.
std::uint8_t at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// libpng write callback: the io pointer is the string passed to png_set_write_fn, so encoded bytes
// accumulate there.
void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

ParsedJob ParseJob(std::string_view s) {
  ParsedJob job;
  auto problem = [&](std::string text) { job.problems.push_back(std::move(text)); };
  std::size_t i = 0;
  // Leading zero bytes are counted, and any count other than 200 is reported, but parsing
  // continues from the first non-zero byte.
  while (i < s.size() && s[i] == '\0') {
    ++i;
  }
  if (i != 200) {
    problem(fmt::format("expected 200 invalidate bytes, got {}", i));
  }
  bool initialised = false;
  bool infoSeen = false;
  // Parsing stops at the first print command; any bytes left over are reported after the loop.
  while (i < s.size() && !job.printed) {
    const std::size_t start = i;
    const std::uint8_t c = at(s, i);
    // On a shortfall, i jumps to the end, so the trailing-bytes check after the loop stays silent
    // for truncated input.
    auto need = [&](std::size_t n, const char* what) {
      if (s.size() - i < n) {
        problem(fmt::format("truncated {} at offset {}", what, start));
        i = s.size();
        return false;
      }
      return true;
    };
    if (c == 0x1B) {
      if (!need(2, "escape command")) {
        break;
      }
      if (at(s, i + 1) == 0x40) {
        initialised = true;
        i += 2;
        continue;
      }
      if (at(s, i + 1) != 0x69 || !need(3, "escape command")) {
        problem(fmt::format("unknown escape command at offset {}", start));
        break;
      }
      const std::uint8_t cmd = at(s, i + 2);
      if (cmd == 0x61 && need(4, "mode switch")) {
        if (at(s, i + 3) != 0x01) {
          problem(fmt::format("dynamic command mode {:#04x} is not raster mode", at(s, i + 3)));
        }
        i += 4;
      } else if (cmd == 0x7A && need(13, "print information")) {
        infoSeen = true;
        // Little-endian count from bytes 7 to 10; for example 0x2C 0x01 0x00 0x00 gives 300.
        job.declaredLines = static_cast<std::uint32_t>(at(s, i + 7)) |
                            static_cast<std::uint32_t>(at(s, i + 8)) << 8 |
                            static_cast<std::uint32_t>(at(s, i + 9)) << 16 |
                            static_cast<std::uint32_t>(at(s, i + 10)) << 24;
        // Byte 5 is the media width in millimetres, and 0x3E is 62.
        if (at(s, i + 5) != 0x3E) {
          problem(fmt::format("media width {} mm, expected 62", at(s, i + 5)));
        }
        i += 13;
      } else if ((cmd == 0x4D || cmd == 0x41 || cmd == 0x4B) && need(4, "setting")) {
        i += 4;
      } else if (cmd == 0x64 && need(5, "margin")) {
        i += 5;
      } else if (i < s.size()) {
        problem(fmt::format("unknown command ESC i {:#04x} at offset {}", cmd, start));
        break;
      }
    } else if (c == 0x67) {
      if (!need(3, "raster line")) {
        break;
      }
      // The length is big-endian, with byte 1 high and byte 2 low; 0x00 0x5A gives 90.
      const std::size_t n = at(s, i + 2) | static_cast<std::size_t>(at(s, i + 1)) << 8;
      if (n != kLineBytes) {
        problem(fmt::format("raster line of {} bytes at offset {}, expected 90", n, start));
      }
      if (!need(3 + n, "raster line")) {
        break;
      }
      std::string line(s.substr(i + 3, n));
      // Short lines are zero-padded and long ones cut to 90 bytes, so LabelPNG can always read 90
      // bytes per line.
      line.resize(kLineBytes, '\0');
      job.lines.push_back(std::move(line));
      i += 3 + n;
    } else if (c == 0x5A) {
      // 0x5A adds a blank line with no payload.
      job.lines.emplace_back(kLineBytes, '\0');
      ++i;
    } else if (c == 0x1A || c == 0x0C) {
      job.printed = true;
      ++i;
    } else {
      problem(fmt::format("unexpected byte {:#04x} at offset {}", c, start));
      break;
    }
  }
  if (!initialised) {
    problem("no initialize command");
  }
  if (!infoSeen) {
    problem("no print information command");
  } else if (job.declaredLines != job.lines.size()) {
    problem(fmt::format("print information declares {} lines, stream has {}", job.declaredLines,
                        job.lines.size()));
  }
  if (!job.printed) {
    problem("stream ended without a print command");
  } else if (i != s.size()) {
    problem(fmt::format("{} bytes after the print command", s.size() - i));
  }
  return job;
}

std::string LabelPNG(const ParsedJob& job) {
  std::string out;
  // An empty job yields an empty string rather than a zero-height image.
  if (job.lines.empty()) {
    return out;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on any write error; the result is then empty, the same as for a job
  // with no lines.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_IHDR(png, info, 720, static_cast<png_uint_32>(job.lines.size()), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::string row(kLineBytes, '\0');
  for (const auto& line : job.lines) {
    for (std::size_t k = 0; k < kLineBytes; ++k) {
      row[k] = static_cast<char>(~static_cast<unsigned char>(line[k]));  // set bit = black = grey 0
    }
    png_write_row(png, reinterpret_cast<png_const_bytep>(row.data()));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace haldrix::tools
