// Cost of turning one record with five attributes into its line, against
// snprintf of the same fields into a buffer.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/error.h"
#include "logging/logger.h"

namespace {

using namespace std::chrono_literals;
using haldrix::logging::Attr;
using haldrix::logging::Level;

void BM_FormatRecord(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  // The error is built outside the loop, so only the formatting is timed.
  const haldrix::base::Error err("dial tcp 10.0.0.20:9100: connection refused");
  const std::string url = "https://cloud.haldrix.com/api/v1/gateway/jobs/b-1001/raster?dpi=300";
  std::string line;
  for (auto _ : state) {
    line.clear();
    // The attributes are rebuilt every iteration, as a caller logging a record would, and mix
    // string, integer, duration and error values.
    const Attr attrs[] = {{"job_id", "b-1001"},
                          {"printer", "Front Desk"},
                          {"attempt", 2},
                          {"delay", 1500ms},
                          {"error", err}};
    // Appends into line, which was cleared above but keeps its capacity, so later iterations
    // allocate little.
    haldrix::logging::AppendRecord(line, now, Level::Warn, "print failed", attrs);
    benchmark::DoNotOptimize(line.data());
  }
  benchmark::DoNotOptimize(url);
}
BENCHMARK(BM_FormatRecord);

void BM_SnprintfBaseline(benchmark::State& state) {
  char buf[512];
  const std::string err = "dial tcp 10.0.0.20:9100: connection refused";
  for (auto _ : state) {
    // The baseline gets time, level and delay as ready-made strings, so it does no clock or
    // duration formatting.
    const int n = std::snprintf(
        buf, sizeof buf,
        "time=%s level=%s msg=\"%s\" job_id=%s printer=\"%s\" attempt=%d delay=%s error=\"%s\"\n",
        "2025-03-01T14:05:09.120+10:00", "WARN", "print failed", "b-1001", "Front Desk", 2, "1.5s",
        err.c_str());
    benchmark::DoNotOptimize(n);
    // Both the length and the buffer are passed, so the compiler cannot drop the snprintf call.
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SnprintfBaseline);

}  // namespace
