// Raster encoding of a 720 × 1000 badge against a memcpy of the same pixel
// buffer, and decode + encode of a realistic PNG badge (text-like strokes
// and a photo-like block).
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "printer/fixtures.h"
#include "printer/image.h"
#include "printer/raster.h"

namespace {

using haldrix::printer::Image;

// Fills a 720 by 1000 RGBA image with 255 (opaque white), then paints it; the fixed seed 7 makes
// the noise, and so the PNG, identical on every run.
std::string badgePNG() {
  haldrix::testing::PngLayout layout{.width = 720, .height = 1000, .colorType = 6, .bitDepth = 8};
  layout.rows.assign(720 * 1000 * 4, 255);
  std::mt19937 rng(7);
  for (int y = 0; y < 1000; ++y) {
    for (int x = 0; x < 720; ++x) {
      std::uint8_t* p = layout.rows.data() + (static_cast<std::size_t>(y) * 720 + x) * 4;
      if (y >= 80 && y < 400 && x >= 200 && x < 520) {
        // Photo-like: a gradient with noise.
        const auto v = static_cast<std::uint8_t>(
            ((x - 200) * 255 / 320 + static_cast<int>(rng() % 64)) & 0xFF);
        p[0] = v;
        p[1] = static_cast<std::uint8_t>(255 - v);
        p[2] = static_cast<std::uint8_t>(v / 2);
      } else if (y >= 450 && (y / 30) % 2 == 0 && (x / 9) % 3 != 0 && x > 40 && x < 680) {
        p[0] = p[1] = p[2] = 0;  // lines of "text"
      }
    }
  }
  return haldrix::testing::EncodePNG(layout);
}

const Image& badge() {
  // Decoded once into a static on first use; the dereference takes for granted that decoding
  // succeeded.
  static const Image img = *haldrix::printer::DecodeImage(badgePNG());
  return img;
}

void BM_BrotherQLRaster(benchmark::State& state) {
  const Image& img = badge();
  for (auto _ : state) {
    std::string job = haldrix::printer::BrotherQLRaster(img);
    benchmark::DoNotOptimize(job.data());
  }
}
BENCHMARK(BM_BrotherQLRaster);

void BM_MemcpyPixelsBaseline(benchmark::State& state) {
  const Image& img = badge();
  // Copies the image's 16-bit plane buffer, the same bytes the encoder reads; ClobberMemory forces
  // the copy to count as a real write.
  std::vector<std::uint16_t> copy(img.planes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), img.planes.data(), img.planes.size() * sizeof(std::uint16_t));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyPixelsBaseline);

void BM_DecodeAndEncodePNG(benchmark::State& state) {
  const std::string png = badgePNG();
  for (auto _ : state) {
    auto img = haldrix::printer::DecodeImage(png);
    std::string job = haldrix::printer::BrotherQLRaster(*img);
    benchmark::DoNotOptimize(job.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_DecodeAndEncodePNG)->Unit(benchmark::kMillisecond);

}  // namespace
