/*
 * Cross-checks the encoder against the virtual printer's parser. ParseJob reads a BrotherQLRaster
 * stream back into its declared line count, its 90-byte raster lines and a list of problems, and
 * LabelPNG renders a parsed job as a PNG 720 dots wide. One test round-trips a real badge; the
 * other damages a good stream in one way per case.
 */
#include "stream.h"

#include <gtest/gtest.h>

#include "printer/image.h"
#include "printer/raster.h"

namespace haldrix::tools {
namespace {

TEST(VirtualPrinterStreamTest, AcceptsWhatTheEncoderWrites) {
  printer::Image img = printer::Image::Blank(700, 12);
  img.Set(0, 0, 0, 0, 0);
  const std::string stream = printer::BrotherQLRaster(img);
  const ParsedJob job = ParseJob(stream);
  EXPECT_TRUE(job.Ok()) << (job.problems.empty() ? "" : job.problems[0]);
  EXPECT_EQ(job.declaredLines, 12u);
  ASSERT_EQ(job.lines.size(), 12u);
  const std::string bits = printer::imageTo1Bit(img, 700, 12, 720);
  for (std::size_t r = 0; r < 12; ++r) {
    EXPECT_EQ(job.lines[r], bits.substr(r * 90, 90));
  }
  const std::string png = LabelPNG(job);
  const auto decoded = printer::DecodeImage(png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Width(), 720);
  // The 700-wide image is centred at offset (720 - 700) / 2 = 10, so pixel x = 0 comes back at x =
  // 10, and x = 11 stays white.
  EXPECT_EQ(decoded->Pixel(10, 0)[0], 0) << "the black dot comes back black";
  EXPECT_EQ(decoded->Pixel(11, 0)[0], 65535);
}

TEST(VirtualPrinterStreamTest, ReportsMalformedStreams) {
  const std::string good = printer::BrotherQLRaster(printer::Image::Blank(720, 2));
  const struct {
    const char* what;
    std::string stream;
    const char* problem;
  } cases[] = {
      {"short invalidate", good.substr(1), "expected 200 invalidate bytes, got 199"},
      {"no print command", good.substr(0, good.size() - 1), "stream ended without a print command"},
      {"cut mid-line", good.substr(0, good.size() - 40), "truncated raster line at offset"},
      {"count mismatch",
       [&] {
         std::string s = good;
         // Offset 213 holds the low byte of the little-endian line count, so this changes the
         // declared 2 rows to 3.
         s[213] = 3;
         return s;
       }(),
       "print information declares 3 lines, stream has 2"},
      {"stray byte",
       [&] {
         std::string s = good;
         s.insert(s.size() - 1, "\x42");
         return s;
       }(),
       "unexpected byte 0x42"},
      {"trailing bytes", good + "xx", "2 bytes after the print command"},
  };
  // A damaged stream may list several problems; each case passes if any entry starts with the
  // expected text.
  for (const auto& c : cases) {
    const ParsedJob job = ParseJob(c.stream);
    EXPECT_FALSE(job.Ok()) << c.what;
    bool found = false;
    for (const auto& p : job.problems) {
      found = found || p.starts_with(c.problem);
    }
    EXPECT_TRUE(found) << c.what << ": " << (job.problems.empty() ? "(none)" : job.problems[0]);
  }
}

}  // namespace
}  // namespace haldrix::tools
