/*
 * Tests how gateway settings are located, loaded from an INI file and written back.
 * DefaultConfigDir chooses a folder from LOCALAPPDATA, then HOME, then the password database.
 * LoadFromINI falls back to Default() with a single log line when the file is missing, unreadable
 * or malformed, and it vets api_url with CheckAPIURL. Printer sections combine plain keys, legacy
 * badge_printer_* keys and values inherited from a parent section. Save writes a fixed CRLF layout
 * with owner-only permissions through a temporary file, and most tests reload what was saved to
 * prove every value comes back unchanged.
 */
#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/unicase.h"
#include "config/parse.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace haldrix::config {
namespace {

namespace fs = std::filesystem;

using testing::EnvGuard;

// Writes each text to the same sandbox file and loads it with the captured logger, so log lines
// build up across loads within one test.
class ConfigTest : public testing::SandboxedTest {
 protected:
  std::string write(std::string_view text) {
    const fs::path path = sandbox_ / "haldrix-gateway.ini";
    testing::WriteFile(path, text);
    return path.string();
  }

  Config load(std::string_view text) { return LoadFromINI(write(text), log_.logger); }

  testing::CapturedLogger log_;
};

// Home folder of the effective user from the password database, or empty when there is no entry.
// It gives the expected folder when HOME is empty or unset.
std::string passwdHome() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_dir : "";
}

TEST(DefaultConfigDirTest, ChoosesFolderByEnvironment) {
  const struct {
    std::optional<std::string> localAppData;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/la", "/home/k", "/la/HALDRIX"},
      {"", "/home/k", "/home/k/.local/share/HALDRIX"},
      {std::nullopt, "/home/k", "/home/k/.local/share/HALDRIX"},
      // No HOME: the password database's home, never a shared temp folder.
      {std::nullopt, "", passwdHome() + "/.local/share/HALDRIX"},
      {std::nullopt, std::nullopt, passwdHome() + "/.local/share/HALDRIX"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("LOCALAPPDATA", c.localAppData);
    env.Set("HOME", c.home);
    EXPECT_EQ(DefaultConfigDir(), c.want);
    EXPECT_EQ(DefaultConfigPath(), c.want + "/haldrix-gateway.ini");
  }
}

// LOCALAPPDATA is set so the database, log and config paths land in one predictable folder.
TEST(DefaultTest, Values) {
  EnvGuard env;
  env.Set("LOCALAPPDATA", "/la");
  const Config c = Default();
  EXPECT_EQ(c.APIUrl, base::kDefaultAPIUrl);
  EXPECT_TRUE(c.APIUrl.starts_with("https://"));
  EXPECT_EQ(c.CacheDB, "/la/HALDRIX/gateway.db");
  EXPECT_EQ(c.LogFile, "/la/HALDRIX/gateway.log");
  EXPECT_EQ(c.ConfigPath, "/la/HALDRIX/haldrix-gateway.ini");
  EXPECT_TRUE(c.Printers.empty());
  EXPECT_EQ(c.LogLevel, "INFO");
  EXPECT_EQ(c.LogMaxSizeMB, 50);
  EXPECT_EQ(c.LogMaxBackups, 3);
  EXPECT_EQ(c.SyncIntervalSecs, 300);
  EXPECT_EQ(c.ConnectionTimeoutS, 15);
  EXPECT_EQ(c.PrintTimeoutS, 60);
  EXPECT_EQ(c.CommandTimeoutS, 60);
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.AllowedCommands,
            (std::vector<std::string>{"print_badge", "sync_roster", "sync_visits"}));
  EXPECT_EQ(c.HealthPort, 9876);
  EXPECT_TRUE(c.HealthEnabled);
  EXPECT_EQ(c.MaxRetries, 3);
  EXPECT_EQ(c.ConfigVersion, 0);
}

// Apart from ConfigPath, which records the requested path, the result equals Default(), and the
// single log line is a WARN.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndOneWarning) {
  const std::string path = (sandbox_ / "none.ini").string();
  const Config c = LoadFromINI(path, log_.logger);
  Config want = Default();
  want.ConfigPath = path;
  EXPECT_EQ(c, want);
  const auto lines = log_.capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " level=WARN msg=\"config file not found, using defaults\" path=" + path + "\n"))
      << lines[0];
}

TEST_F(ConfigTest, MalformedFileGivesDefaultsAndOneError) {
  const Config c = load("[connection]\napi_url = https://x.example\n[printer\n");
  EXPECT_EQ(c.APIUrl, base::kDefaultAPIUrl) << "nothing of a bad file is used";
  const auto lines = log_.capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=ERROR msg=\"config parse failed, using defaults\" path="),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" error=\"line 3: unclosed section: [printer\"\n")) << lines[0];
}

TEST_F(ConfigTest, APIURLOnlyHttpsOrLoopbackHttp) {
  // Accepted are https in any letter case, and plain http only to a loopback host (127.x, ::1,
  // localhost in any case). Refused are http to other hosts, other schemes, hosts that merely
  // begin with localhost, https with no host, and text holding control, non-ASCII, space or
  // newline bytes.
  for (const char* ok :
       {"https://cloud.haldrix.com", "HTTPS://x.example:8443/base/", "http://127.0.0.1:8080",
        "http://127.9.9.9", "http://[::1]:9", "http://LocalHost:3000"}) {
    EXPECT_TRUE(CheckAPIURL(ok).has_value()) << ok;
  }
  for (const char* bad :
       {"http://cloud.haldrix.com", "http://10.0.0.5", "http://[fd00::1]",
        "http://localhost.evil.example", "ftp://127.0.0.1", "file:///etc", "cloud.haldrix.com",
        "https://", "ws://127.0.0.1",
        // Bytes a URL cannot hold (Boost.URL asserts on the first three).
        "http: ", "http:\x0f", "a:\x80", "https://x.example/a b", "https://x.example\n"}) {
    EXPECT_FALSE(CheckAPIURL(bad).has_value()) << bad;
  }
  EXPECT_EQ(CheckAPIURL("http://x.example").error().Message(),
            "api_url \"http://x.example\" refused: an https URL is needed (plain http only for "
            "this machine)");

  // A refused api_url in the file falls back to the default and logs one ERROR line quoting the
  // refused value.
  const Config c = load("[connection]\napi_url = http://cloud.example\n");
  EXPECT_EQ(c.APIUrl, base::kDefaultAPIUrl);
  EXPECT_EQ(log_.capture
                ->Matching("level=ERROR msg=\"api_url refused, using the default\" "
                           "error=\"api_url \\\"http://cloud.example\\\" refused")
                .size(),
            1U);
}

TEST_F(ConfigTest, UnreadableFileGivesDefaultsAndOneError) {
  // A folder at the path takes the parse-failure path rather than the not-found one.
  fs::create_directory(sandbox_ / "dir.ini");
  const Config c = LoadFromINI((sandbox_ / "dir.ini").string(), log_.logger);
  EXPECT_TRUE(c.Printers.empty());
  const auto lines = log_.capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("config parse failed, using defaults"), std::string::npos);
}

// Lower-cases each name and turns spaces into underscores, the same shape as the saved section
// names in these tests, and returns true when two printers map to the same name.
bool sectionNamesCollide(const Config& c) {
  std::set<std::string> seen;
  for (const auto& p : c.Printers) {
    std::string name = base::ToLower(p.Name);
    std::replace(name.begin(), name.end(), ' ', '_');
    if (!seen.insert(name).second) {
      return true;
    }
  }
  return false;
}

// Model, label size and purpose match what a section without those keys loads with, as the
// empty-values case shows.
PrinterConfig printer(std::string name, std::string ip, std::int64_t port = 9100,
                      bool isDefault = false, bool enabled = true) {
  return {.UUID = "",
          .Name = std::move(name),
          .IP = std::move(ip),
          .Port = port,
          .Model = "QL-820NWB",
          .LabelSize = "62x29",
          .Purpose = "badge",
          .IsDefault = isDefault,
          .Enabled = enabled};
}

TEST_F(ConfigTest, PrinterSections) {
  // Cases show the rules one by one. Legacy [printer] loads as Default, default and enabled
  // whatever its flags. An empty plain ip overrides badge_printer_ip, and a printer without an ip
  // is dropped. Values are inherited from [printer]. Only lower-case true and false change flags.
  // A port out of range or not a number keeps 9100, but +2 is taken. The legacy printer comes
  // first, and [printers] is not a printer section.
  const struct {
    const char* what;
    const char* text;
    std::vector<PrinterConfig> want;
  } cases[] = {
      {"legacy printer is default and enabled",
       "[printer]\nbadge_printer_ip = 10.0.0.5\nis_default = false\nenabled = false\n",
       {printer("Default", "10.0.0.5", 9100, true, true)}},
      {"plain key wins even when empty",
       "[printer.Lobby]\nip =\nbadge_printer_ip = 10.0.0.5\n",
       {}},
      {"inherits from legacy section",
       "[printer]\nport = 9200\n[printer.Lobby]\nip = 10.0.0.6\n",
       {printer("Lobby", "10.0.0.6", 9200)}},
      {"boolean words are exact",
       "[printer.a]\nip = 10.0.0.7\nenabled = False\nis_default = TRUE\n",
       {printer("a", "10.0.0.7")}},
      {"false and true",
       "[printer.a]\nip = 10.0.0.7\nenabled = false\nis_default = true\n",
       {printer("a", "10.0.0.7", 9100, true, false)}},
      {"a port outside 1-65535 is never taken",
       "[printer.x]\nip = 10.0.0.8\nport = 70000\nname = Front Desk\n",
       {printer("Front Desk", "10.0.0.8")}},
      {"bad port ignored, legacy names, name key",
       "[printer.x]\nip = 10.0.0.8\nport = 91oo\nbadge_printer_model = QL-1110\n"
       "badge_label_size = 29x90\npurpose = visitor\nname = Front Desk\n",
       {{"", "Front Desk", "10.0.0.8", 9100, "QL-1110", "29x90", "visitor", false, true}}},
      {"plain names win over legacy ones",
       "[printer.x]\nip = 10.0.0.8\nbadge_printer_port = 1\nport = +2\nbadge_printer_model = "
       "A\nmodel = B\n"
       "badge_label_size = C\nlabel_size = D\n",
       {{"", "x", "10.0.0.8", 2, "B", "D", "badge", false, true}}},
      {"empty values keep defaults",
       "[printer.x]\nip = 10.0.0.8\nmodel =\nlabel_size =\npurpose =\nname =\n",
       {printer("x", "10.0.0.8")}},
      {"order: legacy first, then file order, case kept, empty name",
       "[printer.B]\nip = 10.0.0.2\n[printer]\nip = 10.0.0.1\n[printer.]\nip = "
       "10.0.0.3\n[printers]\nip = 1\n",
       {printer("Default", "10.0.0.1", 9100, true), printer("B", "10.0.0.2"),
        printer("", "10.0.0.3")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.text).Printers, c.want) << c.what;
  }
}

TEST_F(ConfigTest, OtherSections) {
  // The # in log_file starts a comment, so only C:\logs\gw remains. log_level keeps its case, the
  // health port -1 is taken as written, and only the word false turns health off.
  const Config c = load(
      "[connection]\napi_url = https://cloud.test/\n"
      "[local]\ncache_db = /d/c.db\nlog_file = C:\\logs\\gw#1.log\nlog_level = debug\n"
      "[health]\nport = -1\nenabled = no\n");
  EXPECT_EQ(c.APIUrl, "https://cloud.test/");
  EXPECT_EQ(c.CacheDB, "/d/c.db");
  EXPECT_EQ(c.LogFile, "C:\\logs\\gw");
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.HealthPort, -1);
  EXPECT_TRUE(c.HealthEnabled) << "only the word false disables";

  const struct {
    // A list of only empty items keeps the default commands, while duplicates are kept and items
    // are trimmed. A port with a space inside, or one too large to fit, keeps 9876, and empty
    // cache_db and api_url keep their defaults.
    const char* text;
    std::vector<std::string> commands;
    std::int64_t port;
    bool enabled;
  } cases[] = {
      {"[features]\nallowed_commands = , ,\n[health]\nport = 0\nenabled = false\n",
       Default().AllowedCommands, 0, false},
      {"[features]\nallowed_commands = print_badge, print_badge\n[health]\nport = 80 80\n",
       {"print_badge", "print_badge"},
       9876,
       true},
      {"[features]\nallowed_commands =  sync_roster ,,x \n[health]\nport = 99999999999999999999\n",
       {"sync_roster", "x"},
       9876,
       true},
      {"[local]\ncache_db =\n[connection]\napi_url =\n", Default().AllowedCommands, 9876, true},
  };
  for (const auto& k : cases) {
    const Config got = load(k.text);
    EXPECT_EQ(got.AllowedCommands, k.commands) << k.text;
    EXPECT_EQ(got.HealthPort, k.port) << k.text;
    EXPECT_EQ(got.HealthEnabled, k.enabled) << k.text;
    EXPECT_EQ(got.CacheDB, Default().CacheDB) << k.text;
    EXPECT_EQ(got.APIUrl, Default().APIUrl) << k.text;
  }
}

TEST(ParseCSVTest, SplitsTrimsAndDropsEmptyItems) {
  // Items are trimmed of spaces and tabs, empty items are dropped, and duplicates stay.
  EXPECT_EQ(parseCSV(""), std::vector<std::string>{});
  EXPECT_EQ(parseCSV(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(parseCSV(" a ,b,, a\t"), (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(ConfigTest, SaveWritesExactLayout) {
  // The expected text shows the layout. Lines end in CRLF, and sections come in the order
  // connection, printers, local, features, with no health section. Section names are lower-cased
  // with underscores, and each section's keys are padded to line up. is_default is written only
  // when true, enabled only when false, and commands are joined without spaces.
  Config c = Default();
  c.APIUrl = "https://cloud.test";
  c.CacheDB = R"(C:\Users\kiosk\AppData\Local\HALDRIX\gateway.db)";
  c.LogFile = R"(C:\Users\kiosk\AppData\Local\HALDRIX\gateway.log)";
  c.Printers = {printer("Front Desk", "10.0.0.20", 9100, true),
                {"uuid-1", "Back", "10.0.0.21", 9101, "QL-1110", "29x90", "visitor", false, false}};
  c.AllowedCommands = {"print_badge", "sync_roster"};
  const fs::path path = sandbox_ / "sub" / "dir" / "out.ini";
  ASSERT_TRUE(c.Save(path.string()).has_value());
  // Owner-only, the folders made for it too, whatever the umask.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The folders Save creates for the file are owner-only too.
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(testing::ReadFile(path),
            "[connection]\r\n"
            "api_url = https://cloud.test\r\n"
            "\r\n"
            "[printer.front_desk]\r\n"
            "name       = Front Desk\r\n"
            "ip         = 10.0.0.20\r\n"
            "port       = 9100\r\n"
            "model      = QL-820NWB\r\n"
            "label_size = 62x29\r\n"
            "purpose    = badge\r\n"
            "is_default = true\r\n"
            "\r\n"
            "[printer.back]\r\n"
            "name       = Back\r\n"
            "ip         = 10.0.0.21\r\n"
            "port       = 9101\r\n"
            "model      = QL-1110\r\n"
            "label_size = 29x90\r\n"
            "purpose    = visitor\r\n"
            "enabled    = false\r\n"
            "\r\n"
            "[local]\r\n"
            "cache_db  = C:\\Users\\kiosk\\AppData\\Local\\HALDRIX\\gateway.db\r\n"
            "log_file  = C:\\Users\\kiosk\\AppData\\Local\\HALDRIX\\gateway.log\r\n"
            "log_level = INFO\r\n"
            "\r\n"
            "[features]\r\n"
            "allowed_commands = print_badge,sync_roster\r\n");
}

TEST_F(ConfigTest, SaveThenLoadRoundTrips) {
  // ConfigPath is part of the equality check, so it is set to the save path. The values cover #
  // and ; inside the URL, padded text, backquotes, a newline, a trailing backslash and an empty
  // printer name, and the reload must log nothing.
  Config c = Default();
  c.ConfigPath = (sandbox_ / "rt.ini").string();
  c.APIUrl = "https://cloud.test/a;b#c";
  c.LogFile = "C:\\logs\\gw#1.log";
  c.CacheDB = "  /lead/and/trail  ";
  c.LogLevel = "warn";
  c.Printers = {{"", "Desk `A`", "10.0.0.1", 9100, "multi\nline", "62x29", "badge", true, true},
                {"", "", "10.0.0.2", 1, "QL", "L", "P", false, false},
                {"", "Trailing\\", "10.0.0.3", 9100, "QL", "L", "P", false, true}};
  ASSERT_TRUE(c.Save(c.ConfigPath).has_value());
  const Config back = LoadFromINI(c.ConfigPath, log_.logger);
  EXPECT_EQ(back, c);
  EXPECT_TRUE(log_.capture->Lines().empty());
}

TEST_F(ConfigTest, APrinterNameNeverShapesTheFile) {
  // As a settings push could send it: a name that closes its section and
  // opens another one.
  Config c = Default();
  c.ConfigPath = (sandbox_ / "rt.ini").string();
  const std::string hostile = "x]\n[connection]\napi_url = https://evil.example\n[y";
  c.Printers = {{"", hostile, "10.0.0.1", 9100, "QL", "L", "P", true, true},
                {"", "tab\there [1]", "10.0.0.2", 9100, "QL", "L", "P", false, true}};
  ASSERT_TRUE(c.Save(c.ConfigPath).has_value());
  const std::string text = testing::ReadFile(c.ConfigPath);
  // Every bracket, newline, space and tab in a name becomes an underscore in the lower-cased
  // section header, while the name key keeps the full text, so the reload gives back the same name
  // and api_url stays the default.
  EXPECT_NE(text.find("[printer.x___connection__api_url_=_https://evil.example__y]\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[printer.tab_here__1_]\r\n"), std::string::npos) << text;
  const Config back = LoadFromINI(c.ConfigPath, log_.logger);
  EXPECT_EQ(back.APIUrl, base::kDefaultAPIUrl);
  EXPECT_EQ(back, c);
}

TEST_F(ConfigTest, SaveMergesPrintersWhoseSectionNamesCollide) {
  // Both names map to [printer.front_desk], so one section holds the second printer's values plus
  // the first one's is_default, and the reload gives a single printer.
  Config c = Default();
  c.Printers = {printer("Front Desk", "10.0.0.1", 9100, true),
                printer("front desk", "10.0.0.2", 9200, false, false)};
  const std::string path = (sandbox_ / "dup.ini").string();
  ASSERT_TRUE(c.Save(path).has_value());
  const std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find("[printer.front_desk]\r\n"
                      "name       = front desk\r\n"
                      "ip         = 10.0.0.2\r\n"
                      "port       = 9200\r\n"
                      "model      = QL-820NWB\r\n"
                      "label_size = 62x29\r\n"
                      "purpose    = badge\r\n"
                      "is_default = true\r\n"
                      "enabled    = false\r\n\r\n"),
            std::string::npos)
      << text;
  const Config back = LoadFromINI(path, log_.logger);
  EXPECT_EQ(back.Printers,
            (std::vector<PrinterConfig>{printer("front desk", "10.0.0.2", 9200, true, false)}));
}

TEST_F(ConfigTest, SaveDropsHealthSectionAndComments) {
  // Save writes only what the record holds, so comments and [health] are gone and health reverts
  // to its defaults on reload. The legacy [printer] comes back as [printer.default].
  const std::string path =
      write("; note\n[health]\nport = 8080\nenabled = false\n[printer]\nip = 10.0.0.9\n");
  const Config c = LoadFromINI(path, log_.logger);
  ASSERT_EQ(c.HealthPort, 8080);
  ASSERT_TRUE(c.Save(path).has_value());
  const std::string text = testing::ReadFile(path);
  EXPECT_EQ(text.find("health"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_NE(text.find("[printer.default]\r\nname       = Default\r\n"), std::string::npos) << text;
  const Config back = LoadFromINI(path, log_.logger);
  EXPECT_EQ(back.HealthPort, 9876);
  EXPECT_TRUE(back.HealthEnabled);
  EXPECT_EQ(back.Printers,
            (std::vector<PrinterConfig>{printer("Default", "10.0.0.9", 9100, true)}));
}

TEST_F(ConfigTest, FailedSaveReportsAndKeepsTheOldFile) {
  // A file name that fits, beside which the temporary file's name is too
  // long: a failure even root cannot get past.
  const fs::path path = sandbox_ / (std::string(246, 'a') + ".ini");
  testing::WriteFile(path, "[connection]\napi_url = https://old.test\n");
  Config c = Default();
  // The failure message carries the system's error text, and the old content stays byte for byte.
  const auto st = c.Save(path.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("File name too long"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(testing::ReadFile(path), "[connection]\napi_url = https://old.test\n");
}

TEST_F(ConfigTest, SaveIntoAFolderPathFails) {
  fs::create_directory(sandbox_ / "taken");
  // Save fails and leaves the folder in place.
  EXPECT_FALSE(Default().Save((sandbox_ / "taken").string()).has_value());
  EXPECT_TRUE(fs::is_directory(sandbox_ / "taken"));
}

// Section names are lower-cased as whole Unicode text, not byte by byte.
TEST_F(ConfigTest, SaveLowerCasesSectionNamesInUnicode) {
  Config c = Default();
  c.Printers = {printer("Ärzte Büro", "10.0.0.1"), printer("ΣΑΛΑ Привет", "10.0.0.2")};
  const std::string path = (sandbox_ / "u.ini").string();
  ASSERT_TRUE(c.Save(path).has_value());
  const std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find("[printer.ärzte_büro]\r\nname       = Ärzte Büro\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[printer.σαλα_привет]\r\n"), std::string::npos) << text;
  // The reloaded names still equal the originals, so lower-casing touches only the section header.
  EXPECT_EQ(LoadFromINI(path, log_.logger).Printers, c.Printers);
}

// "Front.Desk" lives in [printer.front.desk], which inherits what it lacks
// from [printer.front]; the flags must still come back as they were.
TEST_F(ConfigTest, SaveKeepsDottedNamesApartFromTheirParents) {
  Config c = Default();
  // Front and Front.Desk.Left carry non-default flags. The expected text shows their children get
  // explicit is_default = false and enabled = true lines, so they do not inherit the parent's
  // flags.
  c.Printers = {printer("Front", "10.0.0.1", 9100, true, false), printer("Front.Desk", "10.0.0.2"),
                printer("Front.Desk.Left", "10.0.0.3", 9100, true, false),
                printer("front.desk.left.x", "10.0.0.4")};
  const std::string path = (sandbox_ / "dots.ini").string();
  ASSERT_TRUE(c.Save(path).has_value());
  EXPECT_EQ(LoadFromINI(path, log_.logger).Printers, c.Printers);
  const std::string text = testing::ReadFile(path);
  EXPECT_NE(text.find("purpose    = badge\r\nis_default = false\r\nenabled    = true\r\n"),
            std::string::npos)
      << text;

  // Without a parent section nothing extra is written.
  c.Printers = {printer("Front.Desk", "10.0.0.2")};
  ASSERT_TRUE(c.Save(path).has_value());
  EXPECT_EQ(testing::ReadFile(path).find("is_default"), std::string::npos);

  // Files written before keep their meaning: a child still inherits.
  const Config old = load(
      "[printer.front]\nip = 10.0.0.1\nenabled = false\n"
      "[printer.front.desk]\nname = Front.Desk\nip = 10.0.0.2\n");
  ASSERT_EQ(old.Printers.size(), 2U);
  EXPECT_FALSE(old.Printers[1].Enabled);
}

TEST_F(ConfigTest, SaveWritesThroughASymbolicLink) {
  fs::create_directory(sandbox_ / "real");
  const fs::path target = sandbox_ / "real" / "gateway.ini";
  testing::WriteFile(target, "[connection]\napi_url = https://old.test\n");
  const fs::path link = sandbox_ / "link.ini";
  // A relative link. Save must change the file it points at, leave the link as a link, and leave
  // exactly one file in the target's folder, with no temporary file behind.
  fs::create_symlink(fs::path("real") / "gateway.ini", link);

  Config c = Default();
  c.APIUrl = "https://new.test";
  ASSERT_TRUE(c.Save(link.string()).has_value());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(LoadFromINI(target.string(), log_.logger).APIUrl, "https://new.test");
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_ / "real"), fs::directory_iterator()), 1);
}

// Whatever a push or the local API can put into the record comes back the
// same after Save and a reload, or Save refuses and the file stays as it was.
TEST_F(ConfigTest, SaveThenLoadKeepsEveryCarriedValue) {
  // The first hard.size() rounds use these values and the rest use random text. A refused Save
  // must leave "old" in the file, and more than 200 of the 400 rounds must save.
  const std::vector<std::string> hard = {
      "plain",         "'x'",    "\"x\"", "\"\"\"x",   "\"\"\"", " a\"",
      " a' \"",        "a # b",  "a;b",   "C:\\dir\\", "`",      "a\n\"\"\"\nb",
      "a\nb`c\nd",     "x\r\ny", "[s]",   " lead",     "trail ", "Ärzte Büro",
      "a`\n\"\"\"\nb",  // no form carries this one
  };
  const std::string alphabet = "aB \"'`#;\\\n=:[].";
  std::uint32_t seed = 99;
  // A linear congruential step fixed by seed 99, so a failure repeats on every run. The top three
  // bits give 0-7 extra characters after the leading x, and each one is the top byte modulo 15
  // over the alphabet.
  auto randomText = [&] {
    std::string v = "x";  // names and addresses must not be empty to come back
    seed = seed * 1664525 + 1013904223;
    for (int j = static_cast<int>(seed >> 29); j > 0; --j) {
      seed = seed * 1664525 + 1013904223;
      v.push_back(alphabet[(seed >> 24) % alphabet.size()]);
    }
    return v;
  };
  const std::string path = (sandbox_ / "rt.ini").string();
  int saved = 0;
  for (std::size_t i = 0; i < 400; ++i) {
    Config c = Default();
    c.ConfigPath = path;
    const std::string a = i < hard.size() ? hard[i] : randomText();
    const std::string b = randomText();
    c.LogFile = a;  // any text; the cloud URL must be one
    c.LogLevel = b;
    c.CacheDB = b + a;
    // a and b are spread over names, addresses, model, label size and a purpose with a newline
    // inside, so each value goes through several keys and positions.
    c.Printers = {printer(a, b), printer("2" + b, a + "1", 9101, true, false)};
    c.Printers[0].Model = a;
    c.Printers[1].LabelSize = a;
    c.Printers[1].Purpose = b + "\n" + a;
    testing::WriteFile(path, "old");
    const auto st = c.Save(path);
    if (!st) {
      EXPECT_EQ(testing::ReadFile(path), "old") << st.error().Message();
      continue;
    }
    ++saved;
    const Config back = LoadFromINI(path, log_.logger);
    // Sections collide when two names lower-case alike; that merge is by design.
    if (sectionNamesCollide(c)) {
      continue;
    }
    EXPECT_EQ(back, c) << testing::ReadFile(path);
  }
  EXPECT_GT(saved, 200);
}

}  // namespace
}  // namespace haldrix::config
