/*
 * Tests Setup, which builds a Logger from a file path, a level word and three numeric limits: an
 * empty path sends lines to standard error and makes no file, and a file path creates its missing
 * folders owner-only and writes lines there.
 */
#include "logging/setup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace haldrix::logging {
namespace {

namespace fs = std::filesystem;

class SetupTest : public testing::SandboxedTest {};

TEST_F(SetupTest, EmptyPathLogsToStandardErrorAndTouchesNoFile) {
  const auto cwd = fs::current_path();
  // The working folder is moved into the empty sandbox so any file made with a relative or empty
  // path would show up there; it is restored before the checks.
  fs::current_path(sandbox_.Path());
  ::testing::internal::CaptureStderr();
  // "warning" parses as Warn, so the Info line below is dropped.
  Logger logger = logging::Setup("", "warning", 50, 3, 30);
  logger.Info("dropped");
  logger.Warn("config file not found, using defaults", {{"path", "/x/y.ini"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(cwd);
  EXPECT_TRUE(
      err.ends_with(" level=WARN msg=\"config file not found, using defaults\" path=/x/y.ini\n"))
      << err;
  EXPECT_EQ(err.find("dropped"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(sandbox_.Path()));
}

TEST_F(SetupTest, FilePathCreatesFolderAndWritesLines) {
  const fs::path path = sandbox_ / "a" / "b" / "gateway.log";
  {
    // The block ends the logger's life before the file is read.
    Logger logger = logging::Setup(path.string(), "debug", 1, 3, 30);
    logger.Debug("starting", {{"n", 1}});
  }
  // Owner-only, whatever the umask.
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = testing::ReadFile(path);
  EXPECT_TRUE(text.ends_with(" level=DEBUG msg=starting n=1\n")) << text;
}

}  // namespace
}  // namespace haldrix::logging
