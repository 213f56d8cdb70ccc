/*
 * Tests the size-based rotating log file: when it rotates, how backups are named from a UTC stamp
 * and compressed, which backups clean-up keeps by count and age, and how it treats symbolic links
 * and an unusable folder. Each test runs in a sandbox folder and drives the file's clock through
 * an atomic time point that the options' now callback reads, so backup names are fixed. Helpers
 * list the folder's names in sorted order and join every backup's text, gunzipped where needed,
 * before the live file, so a test can check that nothing written was lost.
 */
#include "logging/rotating_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/temp_dir.h"

namespace haldrix::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

const SystemTime kStart = sys_days{2025y / March / 1} + 4h + 5min + 9s + 120ms;

// Reads a gzip file fully into a string; a file that cannot be opened yields a marker text, so a
// comparison fails instead of crashing. The loop stops at zero (end) or a negative gzread result.
std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.string().c_str(), "rb");
  if (f == nullptr) {
    return "<cannot open>";
  }
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  return out;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Backup stamps have fixed width, so sorting names puts backups in time order.
  std::sort(out.begin(), out.end());
  return out;
}

class RotatingFileTest : public testing::SandboxedTest {
 protected:
  RotatingFile::Options options(std::int64_t maxBytes, int maxBackups, hours maxAge) {
    RotatingFile::Options o;
    o.path = sandbox_ / "gateway.log";
    o.maxBytes = maxBytes;
    o.maxBackups = maxBackups;
    o.maxAge = maxAge;
    // The file takes its time from this callback, so tests move the clock by storing into now_
    // rather than waiting.
    o.now = [this] { return now_.load(); };
    return o;
  }

  // Every rotated file (decompressed) in time order, then the live file.
  std::string allText() {
    std::string text;
    for (const auto& name : names(sandbox_.Path())) {
      // The live file is skipped here and appended last, so the joined text follows the order the
      // lines were written.
      if (name == "gateway.log") {
        continue;
      }
      text += name.ends_with(".gz") ? gunzip(sandbox_ / name) : testing::ReadFile(sandbox_ / name);
    }
    return text + testing::ReadFile(sandbox_ / "gateway.log");
  }

  // Atomic because the clock callback may be read from a thread other than the test's.
  std::atomic<SystemTime> now_{kStart};
};

TEST(BackupNameTest, UTCStampBeforeExtension) {
  // The stamp is the UTC time with ':' replaced by '-' and milliseconds kept, inserted before the
  // extension while the folder stays the same.
  EXPECT_EQ(BackupName("/var/log/gateway.log", kStart).string(),
            "/var/log/gateway-2025-03-01T04-05-09.120.log");
  EXPECT_EQ(BackupName("gateway.log", sys_days{2025y / December / 31} + 23h + 59min + 59s + 5ms),
            "gateway-2025-12-31T23-59-59.005.log");
}

TEST_F(RotatingFileTest, RotatesBeforeALineThatWouldNotFitAndLosesNothing) {
  std::string written;
  {
    RotatingFile file(options(100, 0, hours(0)));
    for (int i = 0; i < 10; ++i) {
      const std::string line = fmt::format("record number {:02d} xxxxxxxxxxxx\n", i);  // 30 bytes
      ASSERT_TRUE(file.Write(line).has_value());
      written += line;
      now_ = now_.load() + 1s;
    }
    file.Close();
  }
  // Three 30-byte lines fit in 100 bytes; the fourth starts a new file.
  EXPECT_EQ(testing::ReadFile(sandbox_ / "gateway.log").size(), 30u);
  EXPECT_EQ(names(sandbox_.Path()),
            (std::vector<std::string>{"gateway-2025-03-01T04-05-12.120.log.gz",
                                      "gateway-2025-03-01T04-05-15.120.log.gz",
                                      "gateway-2025-03-01T04-05-18.120.log.gz", "gateway.log"}));
  EXPECT_EQ(allText(), written);
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondGetDistinctNames) {
  std::string written;
  {
    // The clock never moves and each 18-byte line fills a 20-byte file, so the file rotates five
    // times at one instant; six names means five backups with distinct names plus the live file.
    RotatingFile file(options(20, 0, hours(0)));
    for (int i = 0; i < 6; ++i) {
      const std::string line = fmt::format("line {} of six ..\n", i);  // 18 bytes: one per file
      ASSERT_TRUE(file.Write(line).has_value());
      written += line;
    }
    file.Close();
  }
  EXPECT_EQ(names(sandbox_.Path()).size(), 6u);
  EXPECT_EQ(allText(), written);
}

TEST_F(RotatingFileTest, LineLongerThanMaximumIsRefused) {
  RotatingFile file(options(100, 0, hours(0)));
  ASSERT_TRUE(file.Write("short\n").has_value());
  const auto st = file.Write(std::string(101, 'x'));
  // A write longer than the limit is refused with an error and leaves the file untouched: 6 + 94 =
  // 100 bytes still fits, so the limit is inclusive.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write length 101 exceeds maximum file size 100");
  EXPECT_TRUE(file.Write(std::string(94, 'y')).has_value()) << "exactly at the limit still fits";
  file.Close();
  EXPECT_EQ(testing::ReadFile(sandbox_ / "gateway.log"), "short\n" + std::string(94, 'y'));
}

TEST_F(RotatingFileTest, StartAppendsWhenTheFirstLineFitsAndRotatesOtherwise) {
  testing::WriteFile(sandbox_ / "gateway.log", std::string(60, 'a'));
  {
    // The existing 60 bytes plus 40 exactly reach the 100-byte limit, so the file is appended to
    // on opening, not rotated.
    RotatingFile file(options(100, 0, hours(0)));
    ASSERT_TRUE(file.Write(std::string(40, 'b')).has_value());
    file.Close();
  }
  EXPECT_EQ(testing::ReadFile(sandbox_ / "gateway.log"),
            std::string(60, 'a') + std::string(40, 'b'));
  {
    // Now 100 + 1 bytes would exceed the limit, so the old file is rotated out at the unchanged
    // clock time and compressed before "c" starts a new one.
    RotatingFile file(options(100, 0, hours(0)));
    ASSERT_TRUE(file.Write("c").has_value());
    file.Close();
  }
  EXPECT_EQ(testing::ReadFile(sandbox_ / "gateway.log"), "c");
  EXPECT_EQ(gunzip(sandbox_ / "gateway-2025-03-01T04-05-09.120.log.gz"),
            std::string(60, 'a') + std::string(40, 'b'));
}

TEST_F(RotatingFileTest, CleanUpKeepsNewestByCountAndAge) {
  // Existing rotated files: stamps one day apart, newest first. A file and
  // its compressed twin count once; foreign names are never touched.
  const std::vector<std::string> rotated = {
      "gateway-2025-02-28T00-00-00.000.log",    "gateway-2025-02-27T00-00-00.000.log.gz",
      "gateway-2025-02-26T00-00-00.000.log",    "gateway-2025-02-26T00-00-00.000.log.gz",
      "gateway-2025-02-25T00-00-00.000.log.gz", "gateway-2025-01-01T00-00-00.000.log",
  };
  const std::vector<std::string> foreign = {"gateway-notes.log",
                                            "other-2025-02-28T00-00-00.000.log",
                                            "gateway-2025-02-30T00-00-00.000.log"};
  for (const auto& n : rotated) {
    testing::WriteFile(sandbox_ / n, n.ends_with(".gz") ? "" : n);
  }
  for (const auto& n : foreign) {
    testing::WriteFile(sandbox_ / n, n);
  }

  {
    // Clean-up runs although this two-byte write does not rotate. The cut-off is
    // 2025-01-30T04:05:09.120, so 01-01 goes by age; of the four remaining stamps (a .log and .gz
    // pair count once), the newest three stay and 02-25 goes. The .log sources are compressed and
    // removed; names that are not base-stamp-extension with a real date stay.
    RotatingFile file(options(1000, 3, hours(24 * 30)));
    ASSERT_TRUE(file.Write("x\n").has_value());
    file.Close();
  }
  std::vector<std::string> want = {"gateway-2025-02-26T00-00-00.000.log.gz",
                                   "gateway-2025-02-27T00-00-00.000.log.gz",
                                   "gateway-2025-02-28T00-00-00.000.log.gz", "gateway.log"};
  want.insert(want.end(), foreign.begin(), foreign.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(sandbox_.Path()), want);
  // Each .log was written with its own name as content, which lets the decompressed text show
  // which source each .gz came from.
  EXPECT_EQ(gunzip(sandbox_ / "gateway-2025-02-28T00-00-00.000.log.gz"),
            "gateway-2025-02-28T00-00-00.000.log");
  EXPECT_EQ(gunzip(sandbox_ / "gateway-2025-02-26T00-00-00.000.log.gz"),
            "gateway-2025-02-26T00-00-00.000.log")
      << "a half-made .gz next to its source is made again";
}

TEST_F(RotatingFileTest, CleanUpByAgeAlone) {
  for (const char* n :
       {"gateway-2025-01-30T04-05-09.121.log.gz", "gateway-2025-01-30T04-05-09.119.log.gz",
        "gateway-2024-06-01T00-00-00.000.log"}) {
    testing::WriteFile(sandbox_ / n, "");
  }
  {
    // From 2025-01-30 to 2025-03-01 is exactly 30 days, so the cut-off falls at 09.120: the .121
    // stamp is one millisecond inside and stays, the .119 stamp and the 2024 file go. A count
    // limit of zero imposes none.
    RotatingFile file(options(1000, 0, hours(24 * 30)));
    ASSERT_TRUE(file.Write("x\n").has_value());
    file.Close();
  }
  // Now is 2025-03-01T04:05:09.120; the cut-off is 30 × 24 hours earlier.
  EXPECT_EQ(names(sandbox_.Path()),
            (std::vector<std::string>{"gateway-2025-01-30T04-05-09.121.log.gz", "gateway.log"}));
}

TEST_F(RotatingFileTest, PlantedLinksAreNeverFollowed) {
  // Another user's links: one named like a rotated file, one at the log's
  // own path, both to a private file of ours.
  const fs::path secret = sandbox_ / "secret.txt";
  testing::WriteFile(secret, "private");
  const std::string planted = "gateway-2025-02-28T00-00-00.000.log";
  fs::create_symlink(secret, sandbox_ / planted);
  fs::create_symlink(secret, sandbox_ / "gateway.log");
  {
    // The links point at a file the test owns; the checks below require that its content is never
    // changed, that the rotated-name link is neither compressed nor moved, and that no .gz is made
    // from either link.
    RotatingFile file(options(1000, 1, hours(24 * 30)));
    ASSERT_TRUE(file.Write("x\n").has_value());
    file.Close();
  }
  EXPECT_EQ(testing::ReadFile(secret), "private");
  EXPECT_FALSE(fs::exists(sandbox_ / (planted + ".gz"))) << "never copied into a readable .gz";
  EXPECT_TRUE(fs::is_symlink(sandbox_ / planted)) << "never deleted or moved";
  // The link at the log's path was moved aside, and a private file took its place.
  const fs::path log = sandbox_ / "gateway.log";
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_EQ(testing::ReadFile(log), "x\n");
  // The new log file must be owner read-write only.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& name : names(sandbox_.Path())) {
    EXPECT_FALSE(name.ends_with(".gz")) << name;
  }
}

TEST_F(RotatingFileTest, MissingFolderMakesTheWriteFail) {
  auto o = options(100, 0, hours(0));
  // A regular file stands where the log's folder would be, so the folder cannot be made;
  // construction still succeeds and the failure surfaces as an error from Write.
  testing::WriteFile(sandbox_ / "blocker", "a file where a folder should be");
  o.path = sandbox_ / "blocker" / "gateway.log";
  RotatingFile file(std::move(o));
  EXPECT_FALSE(file.Write("x\n").has_value());
}

}  // namespace
}  // namespace haldrix::logging
