/*
 * Tests the INI dialect's reader and writer. File::Parse turns text into sections, Find looks one
 * up by its exact name, and Value resolves a key, falling back to parent sections split at each
 * dot. The valueOf helper sends every parse through that path and turns errors and misses into
 * marker strings, so a table of cases can compare plain text. Writing goes the other way: Add
 * returns a section, Set stores values, and Write lays them out and picks a quoting form, or fails
 * when QuoteValue has none. A round-trip test sends fixed and pseudo-random values through Write
 * and back through Parse.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

namespace haldrix::config::ini {
namespace {

// Reads `text` and returns the value of key `k` in section `s`, or a marker.
std::string valueOf(std::string_view text, std::string_view section = "s",
                    std::string_view key = "k") {
  auto file = File::Parse(text);
  if (!file) {
    // A failed parse yields its message in angle brackets, which is how the table below checks
    // error wording and line numbers.
    return "<error: " + file.error().Message() + ">";
  }
  const Section* s = file->Find(section);
  if (s == nullptr) {
    return "<no section>";
  }
  // Value gets the section found above, so a key inherited from a dotted parent is resolved here,
  // not by Find.
  const std::string* v = file->Value(*s, key);
  return v == nullptr ? "<no key>" : *v;
}

TEST(IniReadTest, ReadingRules) {
  // Each row names the rule, gives the file text and the expected valueOf result for section s,
  // key k. A # or ; ends a value even inside double quotes or a path, so C:\logs\gw#1.log reads as
  // C:\logs\gw. Only backquotes and triple double quotes keep them, and both may span lines. A
  // trailing backslash joins lines, keeping the blank before it and dropping the next line's
  // indent: "one \", "   two\" and " three" give "one twothree".
  const struct {
    const char* what;
    std::string_view text;
    const char* want;
  } cases[] = {
      {"plain", "[s]\nk = v\n", "v"},
      {"colon delimiter", "[s]\nk: v\n", "v"},
      {"blanks trimmed", "[s]\n   k   =    v w   \n", "v w"},
      {"CR LF", "[s]\r\nk = v\r\n", "v"},
      {"BOM", "\xEF\xBB\xBF[s]\nk = v", "v"},
      {"no final line feed", "[s]\nk = v", "v"},
      {"first delimiter splits", "[s]\nk = a=b:c\n", "a=b:c"},
      {"colon before equals", "[s]\nk: a = b\n", "a = b"},
      {"empty value", "[s]\nk =\n", ""},
      {"comment lines", "# c\n; c\n[s]\n  # k = no\nk = v\n", "v"},
      {"inline hash", "[s]\nk = C:\\logs\\gw#1.log\n", "C:\\logs\\gw"},
      {"inline semicolon", "[s]\nk = a ; b\n", "a"},
      {"comment inside double quotes", "[s]\nk = \"a # b\"\n", "\"a"},
      {"double quotes stripped", "[s]\nk = \" padded \"\n", " padded "},
      {"single quotes stripped", "[s]\nk = 'x'\n", "x"},
      {"inner quotes kept", "[s]\nk = \"a\"b\"\n", "\"a\"b\""},
      {"backquotes literal", "[s]\nk = `a # b ; c`\n", "a # b ; c"},
      {"backquote runs to last one", "[s]\nk = `a`b` tail\n", "a`b"},
      {"triple quotes literal", "[s]\nk = \"\"\"say \"hi\" #1\"\"\"\n", "say \"hi\" #1"},
      {"backquote over lines", "[s]\nk = `one\ntwo`\nz = 1\n", "one\ntwo"},
      {"triple quotes over lines", "[s]\nk = \"\"\"one\r\n  two\nthree\"\"\"\r\n",
       "one\r\n  two\nthree"},
      {"continuation", "[s]\nk = one \\\n   two\\\n three\nz = 1\n", "one twothree"},
      {"comment ends a continued value", "[s]\nk = a\\\nb # c\n", "ab"},
      {"comment after joining", "[s]\nk = a\\\nb\\\nc ; x\n", "abc"},
      {"comment before the backslash", "[s]\nk = a ; b\\\nz = 1\n", "a"},
      {"quotes around a continued value", "[s]\nk = \"a \\\n b\"\n", "a b"},
      {"continuation ends at blank line", "[s]\nk = a\\\n\nz = 1\n", "a"},
      {"repeated key keeps last", "[s]\nk = 1\nk = 2\n", "2"},
      {"repeated section merges", "[s]\nk = 1\n[t]\nx = 1\n[s]\nk = 3\n", "3"},
      {"section name up to last bracket", "[s]x]\nk = v\n", "<no section>"},
      {"case-sensitive keys", "[s]\nK = v\n", "<no key>"},
      {"default section not named", "k = v\n[s]\n", "<no key>"},
      {"missing bracket", "[s\nk = v\n", "<error: line 1: unclosed section: [s>"},
      {"no delimiter", "[s]\njust words\n",
       "<error: line 2: key-value delimiter not found: just words>"},
      {"empty key is a key", "[s]\n = v\nk = w\n", "w"},
      {"empty section is the unnamed one", "[s]\nk = v\n[]\nk = x\n", "v"},
      {"three quotes alone are text", "[s]\nk = \"\"\"\nz = 1\n", "\"\"\""},
      {"three quotes alone at the end", "[s]\nk = \"\"\"", "\"\"\""},
      {"unterminated backquote", "[s]\nk = `open\nmore\n",
       "<error: line 3: missing closing quote ` of a value>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueOf(c.text), c.want) << c.what;
  }
  // A section name runs to the last bracket on its line, so [s]x] declares s]x rather than s,
  // which is why the table row found no section s.
  EXPECT_EQ(valueOf("[s]x]\nk = v\n", "s]x"), "v");
}

// Inheritance tries each dotted prefix: printer.a.b takes model from printer.a and port from
// printer, and a key missing at every level gives nullptr. The empty tail in printer. still
// inherits from printer.
TEST(IniReadTest, ChildSectionsInheritAtEachDot) {
  const std::string_view text =
      "[printer]\nport = 9200\nmodel = M\n"
      "[printer.a]\nmodel = A\n"
      "[printer.a.b]\nname = B\n"
      "[printer.]\n";
  auto file = File::Parse(text);
  ASSERT_TRUE(file.has_value());
  const Section* ab = file->Find("printer.a.b");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(*file->Value(*ab, "name"), "B");
  EXPECT_EQ(*file->Value(*ab, "model"), "A");
  EXPECT_EQ(*file->Value(*ab, "port"), "9200");
  EXPECT_EQ(file->Value(*ab, "ip"), nullptr);
  EXPECT_EQ(*file->Value(*file->Find("printer."), "port"), "9200");

  // A missing middle section is skipped.
  auto skip = File::Parse("[a]\nk = 1\n[a.b.c]\n");
  ASSERT_TRUE(skip.has_value());
  // Find succeeds on a.b.c because a header alone creates the section, even with no keys under it.
  EXPECT_EQ(*skip->Value(*skip->Find("a.b.c"), "k"), "1");
}

// In the expected text, keys are padded to the longest key in their section, lines end in CRLF,
// and a blank line separates sections. In these cases, backquotes guard a # or ; or a trailing
// backslash, triple double quotes carry a line break or a backquote, double quotes keep leading
// blanks, and a plain path goes bare.
TEST(IniWriteTest, LayoutAndQuoting) {
  File file;
  Section& s = file.Add("printer.front_desk");
  s.Set("name", "Front Desk");
  s.Set("label_size", "62x29");
  s.Set("empty", "");
  // Add with a name that already exists returns that section, so these seven Set calls fill a
  // single [q] block.
  file.Add("q").Set("hash", "C:\\logs\\gw#1.log");
  file.Add("q").Set("semi", "a;b");
  file.Add("q").Set("lines", "one\ntwo");
  file.Add("q").Set("tick", "it`s");
  file.Add("q").Set("blank", "  lead");
  file.Add("q").Set("trail", "C:\\dir\\");
  file.Add("q").Set("plain", "C:\\Users\\kiosk");
  EXPECT_EQ(file.Write().value(),
            "[printer.front_desk]\r\n"
            "name       = Front Desk\r\n"
            "label_size = 62x29\r\n"
            "empty      = \r\n"
            "\r\n"
            "[q]\r\n"
            "hash  = `C:\\logs\\gw#1.log`\r\n"
            "semi  = `a;b`\r\n"
            "lines = \"\"\"one\ntwo\"\"\"\r\n"
            "tick  = \"\"\"it`s\"\"\"\r\n"
            "blank = \"  lead\"\r\n"
            "trail = `C:\\dir\\`\r\n"
            "plain = C:\\Users\\kiosk\r\n");
}

// Whatever the writer produces reads back as the same text, or it refuses.
TEST(IniWriteTest, WrittenValuesReadBack) {
  // The hand-picked values probe each quoting form at its edges: quote marks at the ends, lone or
  // tripled quotes, backquotes mixed with line breaks, a trailing or lone backslash, and non-ASCII
  // text.
  std::vector<std::string> values = {
      "",
      "plain",
      "a # b",
      "a;b",
      "`tick`",
      "line\nbreak",
      "  lead",
      "trail  ",
      "\ttab",
      "C:\\dir\\",
      "q\"uote",
      "say \"x\" #",
      "ends with\"",
      "multi\r\nline",
      "x = y : z",
      "Café 日本",
      "'x'",
      "\"x\"",
      "\"\"\"x",
      "\"\"\"",
      " a\"",
      " a' \"",
      "`",
      "a\n\"\"\"\nb",
      "a\nb`c\nd",
      "\xC2\xA0nbsp",
      "[section]",
      "\\",
      "a\\\nb",
  };
  // Random short values over the characters that matter to the dialect.
  const std::string alphabet = "ab \t\"'`#;\\\n=:[]\r";
  // A linear congruential step with a fixed seed repeats the same cases on every run. The top four
  // bits set the length, from 0 to 15, and bits 24 to 31, reduced modulo the alphabet size, pick
  // each character.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    std::string v;
    seed = seed * 1664525 + 1013904223;
    const int len = static_cast<int>(seed >> 28);
    for (int j = 0; j < len; ++j) {
      seed = seed * 1664525 + 1013904223;
      v.push_back(alphabet[(seed >> 24) % alphabet.size()]);
    }
    values.push_back(v);
  }
  int refused = 0;
  for (const auto& v : values) {
    File file;
    file.Add("s").Set("k", v);
    // A second section after the value shows whether a quoting form swallowed the lines after it:
    // z must still read as after.
    file.Add("t").Set("z", "after");
    auto text = file.Write();
    // Write may refuse only when QuoteValue has no form for the value, and fewer than 100 of all
    // values may be refused.
    if (!text) {
      ++refused;
      EXPECT_FALSE(QuoteValue(v).has_value());
      continue;
    }
    EXPECT_EQ(valueOf(*text), v) << *text;
    EXPECT_EQ(valueOf(*text, "t", "z"), "after") << *text;
  }
  EXPECT_LT(refused, 100);

  // The one kind no form carries: inner lines holding both quote forms.
  auto none = QuoteValue("a`\n\"\"\"\nb");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), R"(value "a`\n\"\"\"\nb" cannot be written to the INI file)");
  // Names and keys that would shape the file otherwise are refused.
  for (const char* name : {"bad\nname", "bad\rname", "tab\tname", ""}) {
    File file;
    file.Add(name).Set("k", "v");
    EXPECT_FALSE(file.Write().has_value()) << name;
  }
  // Each of these keys would read back differently or not at all: it holds a delimiter, starts
  // like a section or a comment, has blanks at an edge, spans lines, or is empty.
  for (const char* key : {"a=b", "a:b", "[x", "#x", ";x", " x", "x ", "a\nb", ""}) {
    File file;
    file.Add("s").Set(key, "v");
    EXPECT_FALSE(file.Write().has_value()) << key;
  }
}

// Parses 20000 two-line sections and checks that the last one is still found with its value.
TEST(IniReadTest, TwentyThousandSections) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "[printer.p" + std::to_string(i) + "]\nip = 10.0.0.1\n";
  }
  auto file = File::Parse(text);
  ASSERT_TRUE(file.has_value());
  const Section* last = file->Find("printer.p19999");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*file->Value(*last, "ip"), "10.0.0.1");
}

}  // namespace
}  // namespace haldrix::config::ini
