// LoadFromINI of a file with 50 printer sections (and the file read itself,
// as the baseline), and of one with 20,000.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "logging/logger.h"

namespace {

namespace fs = std::filesystem;

// Throws every line away, so logging adds no output cost to the timed loads.
class NullWriter final : public haldrix::logging::Writer {
 public:
  haldrix::base::Status Write(std::string_view) override { return {}; }
};

// Writes CRLF text with padded "key = value" spacing; printer i gets third octet i / 200 and
// fourth i % 200 + 10, so printer 250 gets 1 and 60, and the fourth octet stays between 10 and 209
// for any count.
fs::path writeFixture(int printers = 50) {
  const fs::path path =
      fs::temp_directory_path() / fmt::format("haldrix-bench-{}-printers.ini", printers);
  std::string text =
      "[connection]\r\napi_url = https://cloud.haldrix.com\r\n\r\n[printer]\r\nport = 9100\r\n";
  for (int i = 0; i < printers; ++i) {
    text += fmt::format(
        "\r\n[printer.desk_{0}]\r\nname       = Desk {0}\r\nip         = 10.0.{1}.{2}\r\n"
        "model      = QL-820NWB\r\nlabel_size = 62x29\r\npurpose    = badge\r\n",
        i, i / 200, i % 200 + 10);
  }
  text +=
      "\r\n[local]\r\nlog_level = INFO\r\n\r\n[features]\r\nallowed_commands = "
      "print_badge,sync_roster\r\n";
  // Binary mode keeps the CRLF endings byte for byte, so the parser sees them exactly as written.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void BM_LoadFromINI50Printers(benchmark::State& state) {
  const fs::path path = writeFixture();
  const haldrix::logging::Logger logger(haldrix::logging::Level::Info,
                                        std::make_shared<NullWriter>());
  for (auto _ : state) {
    auto cfg = haldrix::config::LoadFromINI(path.string(), logger);
    // A wrong count marks the run as errored but the loop keeps going; it guards against timing a
    // parse that dropped sections.
    if (cfg.Printers.size() != 50) {
      state.SkipWithError("wrong printer count");
    }
    benchmark::DoNotOptimize(cfg);
  }
  fs::remove(path);
}
BENCHMARK(BM_LoadFromINI50Printers);

// A file is outside input: loading stays linear in its sections.
void BM_LoadFromINI20000Printers(benchmark::State& state) {
  const fs::path path = writeFixture(20000);
  const haldrix::logging::Logger logger(haldrix::logging::Level::Info,
                                        std::make_shared<NullWriter>());
  for (auto _ : state) {
    auto cfg = haldrix::config::LoadFromINI(path.string(), logger);
    if (cfg.Printers.size() != 20000) {
      state.SkipWithError("wrong printer count");
    }
    benchmark::DoNotOptimize(cfg);
  }
  fs::remove(path);
}
BENCHMARK(BM_LoadFromINI20000Printers)->Unit(benchmark::kMillisecond);

// Reads the 50-printer fixture in 16 KiB chunks without parsing, giving the floor beneath
// BM_LoadFromINI50Printers.
void BM_ReadFileBaseline(benchmark::State& state) {
  const fs::path path = writeFixture();
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    char buf[16 * 1024];
    std::size_t total = 0;
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      total += n;
    }
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
  fs::remove(path);
}
BENCHMARK(BM_ReadFileBaseline);

}  // namespace
