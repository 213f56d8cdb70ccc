/*
 * Tests the JSON writer and parser. The writer escapes strings and HTML-sensitive characters,
 * replaces invalid UTF-8 with U+FFFD, prints numbers in plain or exponent form, sorts object keys
 * bytewise with no whitespace, and can skip members and round integers. The parser limits nesting
 * to 64 levels and reports errors with a 1-based byte position.
 */
#include "base/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace haldrix::base {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string jsonNumber(double v) {
  std::string out;
  AppendJSONNumber(out, v);
  return out;
}

TEST(JSONTest, StringEscapes) {
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\x7f é 日本 😀", "\"\x7f é 日本 😀\""},
      // One U+FFFD for each maximal invalid subpart: "E2 82" is one.
      {"a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd")"},
  };
  // The input string labels a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << c.in;
  }
}

// Numbers print in plain decimal from 1e-6 up to 1e20, with the exponent form outside that range.
// -0 keeps its sign, and NaN prints as null.
TEST(JSONTest, NumberForms) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1000000, "1000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e20, "1.23456789e+28"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 rounds to 2^53
      {NAN, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNumber(c.in), c.want) << c.want;
  }
}

// The keys are inserted out of order. Bytewise order puts "B" (0x42) before "a" and "b", and é
// (first byte 0xC3) last.
TEST(JSONTest, ObjectsSortedBytewiseAndCompact) {
  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = nlohmann::ordered_json::array({true, nullptr, "x"});
  ordered["B"] = nlohmann::ordered_json::object();
  ordered["\xc3\xa9"] = 2;  // é sorts after ASCII as raw bytes
  const nlohmann::json value = nlohmann::json::parse(ordered.dump());
  EXPECT_EQ(WriteJSON(value), R"({"B":{},"a":[true,null,"x"],"b":1,"é":2})");
  EXPECT_EQ(WriteJSON(nlohmann::json::array()), "[]");
}

// Members are skipped at every depth, including inside arrays. With integersAsDoubles set, 2^53+1
// prints as 2^53.
TEST(JSONTest, OptionsSkipMembersAtEveryLevelAndRoundIntegers) {
  const auto value = nlohmann::json::parse(
      R"({"signature":"x","n":9007199254740993,"inner":{"_trusted":true,"signature":1,"k":[{"signature":2}]}})");
  JSONWriteOptions options;
  options.skipMember = [](std::string_view name) {
    return name == "signature" || name == "_trusted";
  };
  options.integersAsDoubles = true;
  EXPECT_EQ(WriteJSON(value, options), R"({"inner":{"k":[{}]},"n":9007199254740992})");
  // Without the options, a large integer keeps every digit.
  EXPECT_EQ(WriteJSON(nlohmann::json::parse("9007199254740993")), "9007199254740993");
}

TEST(ParseJSONTest, NegativeZeroOnlyWhenAskedFor) {
  // By default "-0" reads as integer 0; only the negativeZero option gives a float carrying its
  // sign.
  EXPECT_TRUE(ParseJSON("-0")->is_number_integer()) << "an integer field reads 0";
  const auto signed_ = ParseJSON("-0", {.negativeZero = true});
  ASSERT_TRUE(signed_->is_number_float());
  EXPECT_TRUE(std::signbit(signed_->get<double>()));
}

TEST(ParseJSONTest, OutsideInputNeverThrows) {
  // Builds levels opening brackets followed by the same number of closing brackets; for example,
  // nested(2) is "[[]]".
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  const struct {
    std::string text;
    const char* error;  // empty: parses
  } cases[] = {
      {R"({"a":[1,{"b":null}]})", ""},
      {"{\"a\":\"\xff\"}", ""},  // invalid UTF-8 reads as U+FFFD
      {nested(64), ""},
      {std::string(64, '[') + "1" + std::string(64, ']'), ""},
      {"{\"a\":" + nested(63) + "}", ""},
      {nested(65), "invalid JSON: nested deeper than 64 levels"},
      {"{\"a\":" + nested(64) + "}", "invalid JSON: nested deeper than 64 levels"},
      {nested(200000), "invalid JSON: nested deeper than 64 levels"},
      {"{\"n\":1e400}", "invalid JSON: number out of range"},
      {"{\"a\" 1}", "invalid JSON at byte 6"},
      {"", "invalid JSON at byte 1"},
  };
  // Nesting 200000 deep fails with the same depth message. The byte positions are 1-based: in {"a"
  // 1} the unexpected "1" is byte 6, and empty input fails at byte 1.
  for (const auto& c : cases) {
    auto parsed = ParseJSON(c.text);
    // An empty expected error marks a row that must parse.
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed.has_value()) << c.text.substr(0, 40) << ": " << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
  // The invalid byte reads back as the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(ParseJSON("{\"a\":\"\xff\"}")->at("a"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace haldrix::base
