/*
 * Tests the logger's text output: the key=value line layout with local or UTC time stamps, how
 * attribute values of each type are written, when a text value is quoted and how it is escaped,
 * how level words are parsed, and the plain layout used by the default logger. ZoneTest sets the
 * process time zone through the TZ variable so each line's offset is predictable, and restores it
 * after each test. The last two tests run a captured Logger to check level filtering and that
 * records from concurrent threads arrive as whole single lines.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "support/log_capture.h"

namespace haldrix::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2025-03-01T04:05:09.120Z plus a whole number of seconds, so each case
// formats its own second.
SystemTime at(int extraSeconds, milliseconds ms = 120ms) {
  // The second argument replaces the default 120 ms fraction, so at(1, 999ms) is 04:05:10.999 UTC
  // and at(3, 0ms) is 04:05:12.000 UTC.
  return sys_days{2025y / March / 1} + 4h + 5min + 9s + seconds(extraSeconds) + ms;
}

class ZoneTest : public ::testing::Test {
 protected:
  // The zone is given as a POSIX TZ string; tzset must follow setenv so the C library's local-time
  // conversion picks up the new zone before the next record is formatted.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Unsetting TZ and calling tzset again stops one test's zone from leaking into later tests that
  // read local time.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

std::string record(SystemTime t, Level level, std::string_view msg,
                   std::initializer_list<Attr> attrs) {
  std::string out;
  // AppendRecord appends to the string rather than replacing it, so each call starts from an empty
  // buffer to get exactly one line.
  AppendRecord(out, t, level, msg, attrs);
  return out;
}

TEST_F(ZoneTest, LineLayoutInLocalTime) {
  // "AEST-10" means ten hours east of UTC, so 04:05:09.120Z prints as 14:05:09.120+10:00.
  SetZone("AEST-10");
  EXPECT_EQ(record(at(0), Level::Info, "HALDRIX Edge Gateway starting", {{"version", "2.1.41"}}),
            "time=2025-03-01T14:05:09.120+10:00 level=INFO msg=\"HALDRIX Edge Gateway starting\" "
            "version=2.1.41\n");
  EXPECT_EQ(record(at(1, 999ms), Level::Warn, "reconnecting", {{"delay", 1200ms}}),
            "time=2025-03-01T14:05:10.999+10:00 level=WARN msg=reconnecting delay=1.2s\n");

  // "NST+3:30" is three and a half hours west, so at(2, 7ms) = 04:05:11.007Z becomes
  // 00:35:11.007-03:30; an empty message is still written, as a quoted "".
  SetZone("NST+3:30");
  EXPECT_EQ(record(at(2, 7ms), Level::Error, "", {}),
            "time=2025-03-01T00:35:11.007-03:30 level=ERROR msg=\"\"\n");
  // With a zero offset the stamp ends in Z rather than +00:00.
  SetZone("UTC0");
  EXPECT_EQ(record(at(3, 0ms), Level::Debug, "x", {}),
            "time=2025-03-01T04:05:12.000Z level=DEBUG msg=x\n");
}

TEST_F(ZoneTest, MillisecondsAreTruncated) {
  SetZone("UTC0");
  // 120 ms plus 999 µs is 120.999 ms, and the stamp shows .120, not .121, because sub-millisecond
  // time is dropped rather than rounded.
  EXPECT_EQ(record(at(4) + 999us, Level::Info, "m", {}),
            "time=2025-03-01T04:05:13.120Z level=INFO msg=m\n");
}

TEST_F(ZoneTest, ValueForms) {
  SetZone("UTC0");
  const base::Error err = base::Error::Wrap("dial", base::Error("connection refused"));
  std::string line = record(at(5), Level::Info, "m",
                            {{"count", 42},
                             {"neg", -7},
                             {"big", std::uint64_t{18446744073709551615ULL}},
                             {"ok", true},
                             {"off", false},
                             {"ratio", 0.5},
                             {"wait", 90s},
                             {"when", at(6, 5ms)},
                             {"error", err},
                             {"path", R"(C:\Users\kiosk\gateway.log)"}});
  // Durations print in compact unit form (1200 ms as 1.2s, 90 s as 1m30s), the largest uint64
  // prints in full, a time value prints in UTC, the wrapped error joins its parts with ": " and is
  // quoted for its spaces, and backslashes alone do not force quoting.
  EXPECT_EQ(line,
            "time=2025-03-01T04:05:14.120Z level=INFO msg=m count=42 neg=-7 "
            "big=18446744073709551615 ok=true off=false ratio=0.5 wait=1m30s "
            "when=2025-03-01T04:05:15.005Z error=\"dial: connection refused\" "
            "path=C:\\Users\\kiosk\\gateway.log\n");
}

TEST(FormatTest, QuotingRules) {
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"reconnecting", "reconnecting"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {"two words", R"("two words")"},
      {R"(say"hi)", R"("say\"hi")"},
      {R"(C:\logs\gw.log)", R"(C:\logs\gw.log)"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\t", R"("tab\t")"},
      {"\x7f", R"("\x7f")"},
      {"Café", "Café"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"ideographic\u3000space", R"("ideographic\u3000space")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(FormatTest, LevelWords) {
  const struct {
    std::string_view word;
    Level want;
  } cases[] = {
      {"DEBUG", Level::Debug}, {"debug", Level::Debug}, {"warning", Level::Warn},
      {"Warn", Level::Warn},   {"WARN", Level::Warn},   {"error", Level::Error},
      {"INFO", Level::Info},   {"", Level::Info},       {"trace", Level::Info},
      {" WARN", Level::Info},  {"WARN ", Level::Info},  {"fatal", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.word), c.want) << '"' << c.word << '"';
  }
  // The numeric values of the levels are fixed, so an ordering or threshold comparison done on the
  // integers keeps its meaning.
  EXPECT_EQ(static_cast<int>(Level::Debug), -4);
  EXPECT_EQ(static_cast<int>(Level::Error), 8);
}

TEST_F(ZoneTest, PlainLayoutOfTheDefaultLogger) {
  SetZone("AEST-10");
  std::string out;
  const Attr attrs[] = {{"path", R"(C:\Users\kiosk\.credentials)"}, {"error", "bad json"}};
  // The plain layout is "YYYY/MM/DD HH:MM:SS LEVEL message attrs" in local time, to the second;
  // the message is not quoted even with spaces and a comma, while attribute values follow the same
  // quoting rules ("bad json" is quoted).
  AppendPlainRecord(out, at(7), Level::Warn, "failed to read credentials, using none", attrs);
  EXPECT_EQ(out,
            "2025/03/01 14:05:16 WARN failed to read credentials, using none "
            "path=C:\\Users\\kiosk\\.credentials error=\"bad json\"\n");
}

TEST(LoggerTest, FiltersByLevelAndWritesWholeLines) {
  testing::CapturedLogger log(Level::Warn);
  log.logger.Debug("d");
  log.logger.Info("i");
  log.logger.Warn("w", {{"k", "v"}});
  log.logger.Error("e");
  const auto lines = log.capture->Lines();
  // With the threshold at Warn, Debug and Info are dropped, leaving two lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" level=WARN msg=w k=v\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=ERROR msg=e\n")) << lines[1];
  EXPECT_FALSE(log.logger.Enabled(Level::Info));
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  testing::CapturedLogger log;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          log.logger.Info("tick", {{"thread", t}, {"i", i}});
        }
      });
    }
  }
  const auto lines = log.capture->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // 4 threads × 200 records must give 800 lines, each starting with time=, holding exactly one
  // newline at its end, which fails if two records interleave within a line.
  for (const auto& line : lines) {
    const auto level = line.find(" level=INFO msg=tick thread=");
    ASSERT_TRUE(line.starts_with("time=") && level != std::string::npos &&
                line.find(" i=", level) != std::string::npos && line.ends_with('\n') &&
                std::count(line.begin(), line.end(), '\n') == 1)
        << line;
  }
}

}  // namespace
}  // namespace haldrix::logging
