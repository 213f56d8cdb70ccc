/*
 * Checks the command-line parser against tables of argument lists. It accepts one or two leading
 * dashes, values either after "=" or in the next argument, and boolean values such as "false", "1"
 * and "T". Parsing stops at the first non-option argument. Errors exit with status 2 and help with
 * status 0, and both messages end with the usage text, which lists the flags in alphabetical
 * order.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace haldrix::app {
namespace {

// Passed to every parse as the default config path, so any case that sets no config expects this
// value.
const std::string kDefault = "/home/k/.local/share/HALDRIX/haldrix-gateway.ini";

TEST(OptionsTest, Forms) {
  // Each row pairs an argument list with the complete Options it must produce, so any field the
  // row leaves out must keep its default.
  const struct {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, {.config = kDefault}},
      {{"-version"}, {.config = kDefault, .version = true}},
      {{"--service", "--config", "/x.ini"}, {.config = "/x.ini", .service = true}},
      {{"--config=/y.ini", "-site-id=7", "-provision", "tok"},
       {.provision = "tok", .siteID = 7, .config = "/y.ini"}},
      {{"--startup=false", "-no-startup=1", "-install-service=T"},
       {.config = kDefault, .installService = true, .noStartup = true}},
      {{"-hmac=a=b", "--site-id", "-3"}, {.hmac = "a=b", .siteID = -3, .config = kDefault}},
      // The first argument that is not an option ends them, and so does "--".
      {{"-service", "extra", "-version"}, {.config = kDefault, .service = true}},
      {{"--", "-version"}, {.config = kDefault}},
      {{"-", "-version"}, {.config = kDefault}},
      {{"-provision="}, {.config = kDefault}},
  };
  for (const auto& c : cases) {
    // The program name "gw" appears only in the usage text, so it matters only for the help and
    // error cases.
    const ParsedOptions p = ParseOptions("gw", c.args, kDefault);
    // A parse that lets the program go on carries no exit code; on failure the message is printed
    // to explain it.
    EXPECT_FALSE(p.exitCode.has_value()) << p.message;
    // The first argument labels a failing row; a row with no arguments is labelled with an empty
    // string.
    EXPECT_EQ(p.options, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

// Each row gives the exit code and the first line of the message; everything after that line must
// be the usage text.
TEST(OptionsTest, ErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* first;  // first line of standard error
  } cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-x=1"}, 2, "flag provided but not defined: -x"},
      {{"--site-id=x"}, 2, "invalid value \"x\" for flag -site-id: parse error"},
      {{"--site-id=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -site-id: value out of range"},
      {{"-service=yes"}, 2, "invalid boolean value \"yes\" for -service: parse error"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of gw:"},
      {{"--help"}, 0, "Usage of gw:"},
  };
  for (const auto& c : cases) {
    const ParsedOptions p = ParseOptions("gw", c.args, kDefault);
    // The test asserts rather than expects here because the exit code is dereferenced on the next
    // line.
    ASSERT_TRUE(p.exitCode.has_value()) << c.args[0];
    EXPECT_EQ(*p.exitCode, c.code) << c.args[0];
    // When the message holds no newline, find returns npos and substr keeps the whole message.
    EXPECT_EQ(p.message.substr(0, p.message.find('\n')), c.first);
    EXPECT_TRUE(p.message.ends_with(Usage("gw", kDefault)));
  }
}

// Bool flags show no type word, and each help line is indented with four spaces and a tab. In the
// quoted default each backslash is doubled, so "C:\Users" prints as "C:\\Users".
TEST(OptionsTest, UsageText) {
  EXPECT_EQ(Usage("C:\\gw.exe", "C:\\Users\\k\\AppData\\Local\\HALDRIX\\haldrix-gateway.ini"),
            "Usage of C:\\gw.exe:\n"
            "  -config string\n"
            "    \tConfig file path (default "
            "\"C:\\\\Users\\\\k\\\\AppData\\\\Local\\\\HALDRIX\\\\haldrix-gateway.ini\")\n"
            "  -hmac string\n"
            "    \tStore HMAC secret via DPAPI (used with --provision)\n"
            "  -install-service\n"
            "    \tInstall as Windows Service\n"
            "  -no-startup\n"
            "    \tDisable auto-start on Windows login\n"
            "  -provision string\n"
            "    \tStore refresh token via DPAPI and exit\n"
            "  -service\n"
            "    \tRun as Windows Service\n"
            "  -site-id int\n"
            "    \tSite ID (used with --provision)\n"
            "  -startup\n"
            "    \tEnable auto-start on Windows login\n"
            "  -version\n"
            "    \tPrint version and exit\n");
}

}  // namespace
}  // namespace haldrix::app
