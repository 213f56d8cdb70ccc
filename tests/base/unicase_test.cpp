/*
 * Checks the single-code-point case mappings and the UTF-8 string functions built on them:
 * lower-casing and case-insensitive comparison by simple folding. Every comparison is run both
 * ways round. Invalid bytes are carried through by ToLower and only ever match identical bytes in
 * EqualFold.
 */
#include "base/unicase.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace haldrix::base {
namespace {

TEST(UnicaseTest, SimpleMappings) {
  const struct {
    char32_t in;
    char32_t lower;
    char32_t fold;
  } cases[] = {
      {U'A', U'a', U'a'},
      {U'z', U'z', U'z'},
      {U'@', U'@', U'@'},
      {U'Ä', U'ä', U'ä'},
      // Full mappings would give "i̇" and "ss"; the simple ones keep one code point.
      {U'İ', U'i', U'İ'},
      {U'ß', U'ß', U'ß'},
      {U'ẞ', U'ß', U'ß'},
      {U'ς', U'ς', U'σ'},
      {U'ſ', U'ſ', U's'},
      {U'\u212A', U'k', U'k'},
      {U'µ', U'µ', U'μ'},
      {U'ᾼ', U'ᾳ', U'ᾳ'},
      // Latin Extended-A alternates capital and small letters.
      {U'Ā', U'ā', U'ā'},
      {U'ā', U'ā', U'ā'},
      {U'Į', U'į', U'į'},
      {U'Ǆ', U'ǆ', U'ǆ'},
      {U'ǅ', U'ǆ', U'ǆ'},
      // Cherokee folds to its capitals.
      {U'ꭰ', U'ꭰ', U'Ꭰ'},
      {U'Ꭰ', U'ꭰ', U'Ꭰ'},
      {U'𐐀', U'𐐨', U'𐐨'},
      {U'𞤀', U'𞤢', U'𞤢'},
      {U'日', U'日', U'日'},
      {0xFFFD, 0xFFFD, 0xFFFD},
      {0x10FFFF, 0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimpleLower(c.in), c.lower) << std::hex << static_cast<std::uint32_t>(c.in);
    EXPECT_EQ(SimpleFold(c.in), c.fold) << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

// Invalid and truncated sequences are copied through byte for byte, even right after a real
// U+FFFD, rather than being replaced.
TEST(UnicaseTest, ToLower) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"Ärzte Büro", "ärzte büro"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"ПРИВЕТ", "привет"},
      {"\u0130", "i"},
      {"Front Desk 42: [A-Z]_@~", "front desk 42: [a-z]_@~"},
      // Some lower-case letters are shorter in UTF-8 than their capitals.
      {"\u212A\u2C62", "k\u026B"},
      {"Ab\xff\xc3 C\xe2\x82", "ab\xff\xc3 c\xe2\x82"},
      {"\uFFFD\xef\xbf", "\uFFFD\xef\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  }
}

TEST(UnicaseTest, EqualFold) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Front Desk", "front desk", true},
      {"Front Desk", "front desks", false},
      {"Front Desk", "Front Des", false},
      {"Ä", "ä", true},
      {"Ärzte", "ÄRZTE", true},
      {"ß", "ẞ", true},
      {"ß", "ss", false},
      {"σ", "ς", true},
      {"ς", "Σ", true},
      {"Σ", "σ", true},
      {"\u212A", "k", true},
      {"\u212A", "K", true},
      {"ſ", "S", true},
      {"µ", "Μ", true},
      {"İ", "i", false},
      {"ı", "I", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\uFFFD", false},
      {"\xe2\x82", "\xe2\x82\xac", false},
      {"\xe2\x82\xac", "€", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace haldrix::base
