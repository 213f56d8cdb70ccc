/*
 * Checks the quoting of the program path on the autostart Exec line, and that enabling twice
 * leaves one desktop entry under the XDG config folder, which disabling removes.
 */
#include "startup/autostart.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace haldrix::startup {
namespace {

TEST(AutostartTest, DesktopExecQuoting) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/haldrix/haldrix-gateway", R"("/opt/haldrix/haldrix-gateway")"},
      {"/home/kiosk/My Apps/gw", R"("/home/kiosk/My Apps/gw")"},
      {R"(/x/a"b`c$d\e)", R"("/x/a\\"b\\`c\\$d\\\\e")"},
      {"/x/100%", R"("/x/100%%")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopExec(c.path), c.exec) << c.path;
  }
}

TEST(AutostartTest, EnableTwiceThenDisable) {
  testing::TempDir dir;
  testing::EnvGuard env;
  // The entry then lands under <dir>/autostart, and the guard restores the variable afterwards.
  env.Set("XDG_CONFIG_HOME", dir.Path().string());
  const auto entry = dir / "autostart" / "HALDRIXGateway.desktop";

  EXPECT_TRUE(Disable().has_value());  // nothing there: still fine
  ASSERT_TRUE(Enable().has_value());
  ASSERT_TRUE(Enable().has_value());
  const std::string text = testing::ReadFile(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=HALDRIX Edge Gateway\n"))
      << text;
  EXPECT_NE(text.find("\nExec=" + DesktopExec(ExecutablePath()) + "\n"), std::string::npos) << text;
  EXPECT_FALSE(ExecutablePath().empty());
  // Enabling twice must still leave exactly one file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "autostart"),
                          std::filesystem::directory_iterator()),
            1);

  EXPECT_TRUE(Disable().has_value());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace haldrix::startup
