/*
 * Table-driven checks of the text helpers: each test loops over pairs of input and expected output
 * and streams the input with any failure, so the failing row is named. It covers durations,
 * quoting, double formatting, strict int64 parsing with its exact error messages, and UTF-8 rune
 * decoding, down to the numeric extremes and malformed bytes.
 */
#include "base/text.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace haldrix::base {
namespace {

using namespace std::chrono_literals;

// Below one second the largest unit that fits is used with a decimal fraction, so 1100ns gives
// 1.1µs. From one second up, hours, minutes and seconds follow with every lower field kept, so 60s
// is 1m0s. The two int64 extremes show that negation does not overflow: the minimum ends in 808,
// one nanosecond past the maximum's 807.
TEST(TextTest, FormatDuration) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {250ms, "250ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3661s + 1ms, "1h1m1.001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

TEST(TextTest, Quote) {
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"Front Desk", R"("Front Desk")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"Café ü 日本", R"("Café ü 日本")"},
      {"nbsp\u00a0soft\u00adhyphen", R"("nbsp\u00a0soft\u00adhyphen")"},
      {"\u2028\ufeff", R"("\u2028\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"bad \xff\xc3 end", R"("bad \xff\xc3 end")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Plain notation covers decimal exponents from -4 to 5 and exponent form takes over outside that,
// so 123456 stays plain but 1234567 does not. The digits are the shortest that read back to the
// same double, as the 0.1 + 0.2 row shows.
TEST(TextTest, FormatDouble) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.want) << c.want;
  }
}

TEST(TextTest, ParseInt64) {
  const struct {
    const char* in;
    std::int64_t value;
    const char* error;  // empty when it parses
  } cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"+-5", 0, "parsing \"+-5\": invalid syntax"},
      {" 5", 0, "parsing \" 5\": invalid syntax"},
      {"5x", 0, "parsing \"5x\": invalid syntax"},
      {"1.5", 0, "parsing \"1.5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const auto got = ParseInt64(c.in);
    // An empty expected error marks a row that must parse; otherwise parsing must fail with
    // exactly that message, which quotes the input.
    if (c.error[0] == '\0') {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.value) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(TextTest, DecodeRuneRejectsMalformedSequences) {
  const struct {
    std::string_view in;
    char32_t rune;
    std::size_t width;
  } cases[] = {
      {"A", 'A', 1},
      {"é", 0xE9, 2},
      {"€", 0x20AC, 3},
      {"😀", 0x1F600, 4},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const auto got = DecodeRune(c.in);
    EXPECT_EQ(got.rune, c.rune) << c.in;
    EXPECT_EQ(got.width, c.width) << c.in;
  }
}

}  // namespace
}  // namespace haldrix::base
