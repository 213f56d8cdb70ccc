// Sequential GET round trips to the local test cloud: through Client, and
// through a bare libcurl easy handle reused in a loop (the baseline).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "httpclient/client.h"
#include "support/test_cloud.h"

namespace {

class NullWriter final : public haldrix::logging::Writer {
 public:
  haldrix::base::Status Write(std::string_view) override { return {}; }
};

// Function-local statics start the cloud on first use and register the config route exactly once;
// both benchmarks then share that server.
haldrix::testing::TestCloud& cloud() {
  static haldrix::testing::TestCloud c;
  static const bool once = [] {
    haldrix::testing::Reply reply;
    reply.body = R"({"config_version":1})";
    c.Respond("/api/v1/gateway/config", reply);
    return true;
  }();
  (void)once;
  return c;
}

void BM_ClientGet(benchmark::State& state) {
  const std::string url = cloud().BaseURL() + "/api/v1/gateway/config";
  haldrix::httpclient::Client::Options options;
  // Zero retries make each iteration a single round trip, and a failure shows at once.
  options.maxRetries = 0;
  const haldrix::httpclient::Client client(
      options,
      haldrix::logging::Logger(haldrix::logging::Level::Info, std::make_shared<NullWriter>()));
  for (auto _ : state) {
    auto r = client.Get(haldrix::base::Context::Background(), url);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
}
BENCHMARK(BM_ClientGet)->UseRealTime();

// Counts the body by appending 'x' characters instead of copying bytes; returning size * n tells
// libcurl every byte was taken.
std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, 'x');
  return size * n;
}

void BM_BareCurlGet(benchmark::State& state) {
  const std::string url = cloud().BaseURL() + "/api/v1/gateway/config";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // NOSIGNAL stops libcurl from using signals for its timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  // One easy handle reused across iterations lets libcurl keep the connection open, so the
  // baseline does no reconnecting.
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(e);
}
BENCHMARK(BM_BareCurlGet)->UseRealTime();

}  // namespace
