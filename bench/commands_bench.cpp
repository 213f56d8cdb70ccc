// Canonical form + HMAC-SHA-256 verification of a typical nested command,
// against nlohmann's own compact dump() of the same object; and parsing the
// message text, against nlohmann's parser alone.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/json.h"
#include "commands/dispatcher.h"

namespace {

constexpr const char* kSecret = "5f2bde3fa36b8ff3f56f229916e58731340e1c67a82f480226fc2274010eabe1";

// About 400 bytes of JSON, shaped like a print_badge command.
constexpr const char* kCommandText = R"({
    "type": "print_badge", "job_id": "b-1001-7f3a",
    "params": {"printer_name": "Front Desk", "purpose": "badge", "copies": 1,
               "visitor": {"name": "Ada Lovelace", "company": "Analytical Engines & Co",
                           "host": "Charles Babbage", "visit_id": 884213, "photo": true},
               "label": {"size": "62x29", "dpi": 300, "cut": true},
               "requested_at": "2025-03-01T14:05:09.120+10:00", "site_id": 42, "priority": 0.5}})";

// Parses the fixed command text into a fresh object; each benchmark calls it once, outside its
// timed loop.
nlohmann::json command() {
  return nlohmann::json::parse(kCommandText);
}

void BM_CanonicalAndVerify(benchmark::State& state) {
  const auto cmd = command();
  // The expected signature is computed once before timing and plays the part of the one a command
  // arrives with.
  const std::string signature =
      haldrix::commands::hmacSHA256Hex(kSecret, haldrix::commands::canonicalJSON(cmd));
  for (auto _ : state) {
    // Each iteration repeats the whole receiving path: canonical text, HMAC over it, then the
    // comparison.
    const std::string want =
        haldrix::commands::hmacSHA256Hex(kSecret, haldrix::commands::canonicalJSON(cmd));
    // Lengths are checked first because CRYPTO_memcmp compares a given number of bytes and takes
    // the same time wherever they differ.
    const bool ok = want.size() == signature.size() &&
                    CRYPTO_memcmp(want.data(), signature.data(), want.size()) == 0;
    benchmark::DoNotOptimize(ok);
  }
  // Records the canonical text length as a counter, so the time can be read per byte of signed
  // input.
  state.counters["bytes"] = static_cast<double>(haldrix::commands::canonicalJSON(cmd).size());
}
BENCHMARK(BM_CanonicalAndVerify);

void BM_NlohmannDumpBaseline(benchmark::State& state) {
  const auto cmd = command();
  for (auto _ : state) {
    // Serializes only, with no hashing, so the gap to BM_CanonicalAndVerify is the canonical form
    // plus the HMAC.
    std::string text = cmd.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_NlohmannDumpBaseline);

void BM_ParseJSON(benchmark::State& state) {
  for (auto _ : state) {
    auto v = haldrix::base::ParseJSON(kCommandText);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseJSON);

void BM_NlohmannParseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(kCommandText);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_NlohmannParseBaseline);

}  // namespace
