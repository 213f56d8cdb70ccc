// Badge images as the print service gets them from the cloud: decoded, then
// encoded as a label raster job. A decoded image stays within the decoder's
// documented limits, and the job has the documented size with each raster
// line holding the same bits as the 1-bit encoding of its row.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "printer/image.h"
#include "printer/raster.h"

namespace {

using namespace haldrix::printer;

// The job's header: invalidate, initialise, raster mode, print information,
// auto cut, cut every label, margin. Each raster line is "g 00 5A" and its
// data bytes; one print command ends the job.
constexpr std::size_t kJobHeader = 232;
constexpr std::size_t kLineCommand = 3;
constexpr auto kLineData = static_cast<std::size_t>(kLineBytes);
constexpr std::size_t kJobLine = kLineCommand + kLineData;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using haldrix::fuzz::Check;
  const auto image = DecodeImage(haldrix::fuzz::AsText(data, size));
  if (!image) {
    return 0;
  }
  const int width = image->Width();
  const int height = image->Height();
  Check(width > 0 && width <= kMaxImageWidth, "decoded width within the limit");
  Check(height > 0 && height <= kMaxImageHeight, "decoded height within the limit");
  Check(image->PlaneSize() * 6 <= kMaxDecodedBytes, "decoded pixels within the memory budget");
  Check(image->planes.size() == 3 * image->PlaneSize(), "three full planes");

  const std::string job = BrotherQLRaster(*image);
  const auto rows = static_cast<std::size_t>(height);
  Check(job.size() == kJobHeader + rows * kJobLine + 1, "raster job of 233 + 93 x height bytes");
  Check(job.back() == '\x1A', "the job ends with print-and-cut");

  const std::string bits = imageTo1Bit(*image, width, height, kHeadDots);
  Check(bits.size() == rows * kLineData, "one packed line per row");
  const std::string_view lines = std::string_view(job).substr(kJobHeader, rows * kJobLine);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::string_view line = lines.substr(row * kJobLine, kJobLine);
    Check(line.substr(0, kLineCommand) == std::string_view("\x67\x00\x5A", kLineCommand),
          "each raster line starts with its command");
    Check(line.substr(kLineCommand) == std::string_view(bits).substr(row * kLineData, kLineData),
          "raster lines carry the 1-bit rows");
  }
  return 0;
}
