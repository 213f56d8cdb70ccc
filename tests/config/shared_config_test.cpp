/*
 * Tests SharedConfig: Update runs a callback on the stored Config, Snapshot returns a copy, Read
 * runs a callback on it, and Save writes it as INI to the path in ConfigPath.
 */
#include "config/shared_config.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace haldrix::config {
namespace {

// Each update keeps HealthPort, ConfigVersion and the printer count (i mod 5) consistent with each
// other. A reader that sees them disagree, whether in a snapshot copy or inside Read, has seen a
// partial update. Both jthreads join at the closing brace, before the checks below.
TEST(SharedConfigTest, ReadersNeverSeeHalfAppliedUpdates) {
  Config initial = Default();
  initial.HealthPort = 0;
  initial.ConfigVersion = 0;
  SharedConfig shared(initial);
  std::atomic<bool> torn{false};
  {
    std::jthread writer([&] {
      for (int i = 1; i <= 2000; ++i) {
        shared.Update([i](Config& c) {
          c.HealthPort = i;
          c.Printers.assign(static_cast<std::size_t>(i % 5), PrinterConfig{});
          c.ConfigVersion = i;
        });
      }
    });
    std::jthread reader([&] {
      for (int i = 0; i < 2000; ++i) {
        const Config c = shared.Snapshot();
        const bool same = shared.Read([](const Config& r) {
          return r.HealthPort == r.ConfigVersion &&
                 r.Printers.size() == static_cast<std::size_t>(r.HealthPort % 5);
        });
        if (c.HealthPort != c.ConfigVersion || !same) {
          torn = true;
        }
      }
    });
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(shared.Read([](const Config& c) { return c.HealthPort; }), 2000);
}

TEST(SharedConfigTest, SaveWritesToConfigPath) {
  testing::TempDir dir;
  Config c = Default();
  c.ConfigPath = (dir / "gw.ini").string();
  SharedConfig shared(c);
  shared.Update([](Config& cfg) { cfg.APIUrl = "https://changed.test"; });
  ASSERT_TRUE(shared.Save().has_value());
  EXPECT_NE(testing::ReadFile(dir / "gw.ini").find("api_url = https://changed.test\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace haldrix::config
