// Messages per second through the listen loop: the local cloud sends
// batches of "pong" frames followed by one marker command; a batch is done
// when the marker reaches the command callback (messages are handled in order).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "connection/connection.h"
#include "support/test_cloud.h"

namespace {

using namespace std::chrono_literals;

class NullWriter final : public haldrix::logging::Writer {
 public:
  haldrix::base::Status Write(std::string_view) override { return {}; }
};

void BM_ListenLoopPongs(benchmark::State& state) {
  constexpr int kBatch = 1000;
  haldrix::testing::TestCloud cloud;
  std::mutex mu;
  std::condition_variable cv;
  int markers = 0;
  haldrix::connection::Manager manager(
      cloud.BaseURL(),
      [](const haldrix::base::Context&) { return haldrix::base::Result<std::string>("t"); },
      [&](const haldrix::base::Context&, const nlohmann::json&) {
        std::lock_guard lock(mu);
        ++markers;
        cv.notify_all();
      },
      nullptr, nullptr, "bench",
      haldrix::logging::Logger(haldrix::logging::Level::Info, std::make_shared<NullWriter>()));
  std::jthread run([&] { manager.Run(haldrix::base::Context::Background()); });
  if (!cloud.WaitUntil([&] { return manager.State() == haldrix::connection::State::Connected; },
                       10s)) {
    state.SkipWithError("no connection");
    manager.Stop();
    return;
  }
  int expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      cloud.WsSend(R"({"type":"pong"})");
    }
    cloud.WsSend(R"({"type":"command","command":"marker"})");
    ++expected;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return markers >= expected; });
  }
  state.SetItemsProcessed(state.iterations() * (kBatch + 1));
  manager.Stop();
}
BENCHMARK(BM_ListenLoopPongs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
