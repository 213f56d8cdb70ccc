/*
 * Builds the gateway's settings from an INI file and writes them back. LoadFromINI starts from
 * Default, whose paths come from DefaultConfigDir, then lays each section over it. Each [printer]
 * or [printer.*] section that has an IP becomes a PrinterConfig through parsePrinterSection, and
 * api_url is kept only if CheckAPIURL passes it. Save builds an ini::File the other way round,
 * leaves out flags at their usual value, lets writeInheritedFlags add back the ones a parent
 * section would change, and hands the text to replaceFile. CheckSavable lets callers test values
 * before Save would fail on them.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicase.h"
#include "config/ini.h"
#include "config/parse.h"

namespace haldrix::config {

namespace fs = std::filesystem;

namespace {

std::string envValue(const char* name) {
  const char* v = base::GetEnv(name);
  // An unset variable and an empty one both read as empty.
  return v == nullptr ? std::string() : std::string(v);
}

// The name itself is kept in its "name" key; the section name derived from
// it never shapes the file: blanks, brackets and control characters become "_".
std::string sectionName(std::string_view printerName) {
  // Example: "Front Desk [2]" gives "printer.front_desk__2_". Dots are kept, so "A.B" becomes
  // printer.a.b, which is read as a child of printer.a.
  std::string out = "printer." + base::ToLower(printerName);
  std::replace_if(
      out.begin(), out.end(),
      [](char c) {
        return c == ' ' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 ||
               c == 0x7F;
      },
      '_');
  return out;
}

// Where a write to `path` has to land: the final target of a symbolic link,
// so that saving keeps the link and updates the file it points to.
fs::path resolveLinks(fs::path path) {
  // After forty hops the walk stops, so a loop of links cannot hold it. An error while reading a
  // link stops it at the path reached so far.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) {
      return path;
    }
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) {
      return path;
    }
    // A relative target is resolved against the link's own folder.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// Writes through a temporary file in the same folder and renames it over the
// target, so a crash or a full disk never leaves a half-written file behind.
base::Status replaceFile(const fs::path& link, std::string_view text) {
  const fs::path path = resolveLinks(link);
  std::random_device rd;
  fs::path tmp = path;
  // Eight hex digits from std::random_device give a name like haldrix-gateway.ini.tmp-0a1b2c3d
  // next to the target, so the rename stays on one file system.
  tmp += fmt::format(".tmp-{:08x}", rd());
  auto opened = base::OpenPrivateFile(tmp, base::OpenMode::CreateNew);
  if (!opened) {
    return base::Fail(opened.error());
  }
  std::FILE* f = *opened;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved before fclose can overwrite it; when the write succeeded but the close failed,
  // the errno left by fclose is reported instead.
  const int writeErr = errno;
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(tmp, ec);
    return base::Fail(
        fmt::format("write {}: {}", path.string(), base::ErrnoText(written ? errno : writeErr)));
  }
  // Keep the permissions someone gave the existing file.
  const auto st = fs::status(path, ec);
  // With no existing file, the temporary keeps the permissions OpenPrivateFile gave it.
  if (!ec && fs::exists(st)) {
    fs::permissions(tmp, st.permissions(), ec);
  }
  // rename replaces the target in one step; on failure the temporary is removed and the old file
  // stays as it was.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::Fail(fmt::format("write {}: {}", path.string(), ec.message()));
  }
  return {};
}

// A section [printer.a.b] reads the keys it lacks from [printer.a] (a printer
// named "A.B" beside one named "A"). The flags Save leaves out when they hold
// their usual value would then come back wrong, so write them out where a
// parent section would say otherwise. Parents first: they have fewer dots.
void writeInheritedFlags(ini::File& file,
                         const std::map<std::string, const PrinterConfig*>& sections) {
  std::vector<std::pair<std::string, const PrinterConfig*>> order(sections.begin(), sections.end());
  // A stable sort keeps the map's name order among sections that have the same number of dots.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '.') <
           std::count(b.first.begin(), b.first.end(), '.');
  });
  for (const auto& [name, printer] : order) {
    ini::Section& s = file.Add(name);
    if (s.Own("is_default") == nullptr) {
      // Value also looks at what the section would inherit. Example: [printer.a] has
      // is_default=true and printer "A.B" is not the default. printer.a.b has no is_default of its
      // own and would inherit "true", so is_default=false is written into it.
      if (const std::string* v = file.Value(s, "is_default");
          v != nullptr && (*v == "true") != printer->IsDefault) {
        s.Set("is_default", printer->IsDefault ? "true" : "false");
      }
    }
    if (s.Own("enabled") == nullptr) {
      if (const std::string* v = file.Value(s, "enabled");
          v != nullptr && (*v != "false") != printer->Enabled) {
        s.Set("enabled", printer->Enabled ? "true" : "false");
      }
    }
  }
}

}  // namespace

std::string DefaultConfigDir() {
  // Example: LOCALAPPDATA=C:\Users\x\AppData\Local gives C:\Users\x\AppData\Local\HALDRIX;
  // otherwise a home of /home/x gives /home/x/.local/share/HALDRIX.
  if (const std::string local = envValue("LOCALAPPDATA"); !local.empty()) {
    return (fs::path(local) / "HALDRIX").string();
  }
  // HOME, else the password database: a shared temp folder is the last resort.
  if (const std::string home = base::HomeDir(); !home.empty()) {
    return (fs::path(home) / ".local" / "share" / "HALDRIX").string();
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) {
    // If no temp folder is known, the result is the relative path "haldrix".
    temp = fs::path();
  }
  return (temp / "haldrix").string();
}

std::string DefaultConfigPath() {
  return (fs::path(DefaultConfigDir()) / "haldrix-gateway.ini").string();
}

Config Default() {
  const fs::path dir = DefaultConfigDir();
  Config c;
  c.CacheDB = (dir / "gateway.db").string();
  c.ConfigPath = DefaultConfigPath();
  c.LogFile = (dir / "gateway.log").string();
  return c;
}

// Splits on commas, trims blanks around each item and drops empty ones: " a, ,b," gives ["a",
// "b"], and empty text gives an empty list.
std::vector<std::string> parseCSV(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())) != 0) {
      item.remove_prefix(1);
    }
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())) != 0) {
      item.remove_suffix(1);
    }
    if (!item.empty()) {
      out.emplace_back(item);
    }
    if (comma == std::string_view::npos) {
      return out;
    }
    start = comma + 1;
  }
}

PrinterConfig parsePrinterSection(const ini::File& file, const ini::Section& section,
                                  const std::string& name) {
  // Every field starts at its default, so a section needs only an IP to describe a usable printer.
  PrinterConfig p;
  p.Name = name;
  p.Port = 9100;
  p.Model = "QL-820NWB";
  p.LabelSize = "62x29";
  p.Purpose = "badge";
  p.Enabled = true;
  auto value = [&](std::string_view key) { return file.Value(section, key); };
  auto nonEmpty = [&](std::string_view key, std::string& field) {
    if (const std::string* v = value(key); v != nullptr && !v->empty()) {
      field = *v;
    }
  };

  // The badge_ keys are the legacy names; the plain key, read later, wins.
  for (const char* key : {"badge_printer_ip", "ip"}) {
    // A key that is present but empty still counts: "ip =" after a legacy badge_printer_ip clears
    // the address.
    if (const std::string* v = value(key)) {
      p.IP = *v;
    }
  }
  // Example: badge_printer_port=9101 with port=0 keeps 9101; a bad value under both keys keeps
  // 9100.
  for (const char* key : {"badge_printer_port", "port"}) {
    if (const std::string* v = value(key)) {
      // A port no TCP connection can use reads like text that is no number.
      if (const auto port = base::ParseInt64(*v); port && *port >= 1 && *port <= 65535) {
        p.Port = *port;
      }
    }
  }
  // Each plain key is read after its legacy one and so wins, but an empty value leaves the earlier
  // one in place.
  nonEmpty("badge_printer_model", p.Model);
  nonEmpty("model", p.Model);
  nonEmpty("badge_label_size", p.LabelSize);
  nonEmpty("label_size", p.LabelSize);
  nonEmpty("purpose", p.Purpose);
  // Only the exact text "true" makes a printer the default, while enabled is true unless it is
  // exactly "false".
  if (const std::string* v = value("is_default")) {
    p.IsDefault = *v == "true";
  }
  if (const std::string* v = value("enabled")) {
    p.Enabled = *v != "false";
  }
  // A name key replaces the name the caller passed, which brings back the case and blanks lost in
  // the section name.
  nonEmpty("name", p.Name);
  return p;
}

base::Status CheckAPIURL(std::string_view url) {
  const auto refused = [&] {
    return base::Fail(
        fmt::format("api_url {} refused: an https URL is needed (plain http only "
                    "for this machine)",
                    base::Quote(url)));
  };
  if (!base::IsURLText(url)) {
    return refused();
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    return refused();
  }
  if (parsed->scheme_id() == boost::urls::scheme::https) {
    return {};
  }
  if (parsed->scheme_id() != boost::urls::scheme::http) {
    return refused();
  }
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      // Any address whose first byte is 127 counts as this machine.
      if (parsed->host_ipv4_address().to_bytes()[0] == 127) {
        return {};
      }
      break;
    case boost::urls::host_type::ipv6:
      if (parsed->host_ipv6_address().is_loopback()) {
        return {};
      }
      break;
    case boost::urls::host_type::name:
      if (base::EqualFold(parsed->encoded_host(), "localhost")) {
        return {};
      }
      break;
    default:
      break;
  }
  return refused();
}

Config LoadFromINI(const std::string& path, const logging::Logger& logger) {
  Config cfg = Default();
  cfg.ConfigPath = path;

  std::error_code ec;
  // The warning is given only for a file known to be absent; if the check itself fails, the read
  // below is tried and reports its own error.
  if (!fs::exists(path, ec) && !ec) {
    logger.Warn("config file not found, using defaults", {{"path", path}});
    return cfg;
  }
  const auto text = base::ReadFile(path);
  // A read error and a parse error take the same path to the defaults.
  auto parsed = text ? ini::File::Parse(*text) : std::unexpected(text.error());
  if (!parsed) {
    logger.Error("config parse failed, using defaults",
                 {{"path", path}, {"error", parsed.error()}});
    // The defaults returned here still carry the given path as ConfigPath.
    return cfg;
  }
  const ini::File& file = *parsed;

  // A missing section or key gives nullptr.
  auto get = [&](std::string_view section, std::string_view key) -> const std::string* {
    const ini::Section* s = file.Find(section);
    return s == nullptr ? nullptr : file.Value(*s, key);
  };
  auto setNonEmpty = [&](std::string_view section, std::string_view key, std::string& field) {
    if (const std::string* v = get(section, key); v != nullptr && !v->empty()) {
      field = *v;
    }
  };

  if (const std::string* v = get("connection", "api_url"); v != nullptr && !v->empty()) {
    // The refresh token goes there: never to a URL that would send it in clear.
    if (auto st = CheckAPIURL(*v); st) {
      cfg.APIUrl = *v;
    } else {
      logger.Error("api_url refused, using the default", {{"error", st.error()}});
    }
  }

  if (const ini::Section* legacy = file.Find("printer")) {
    // The legacy [printer] section becomes a printer named "Default" unless it has a name key, and
    // it is always made the default and enabled.
    PrinterConfig p = parsePrinterSection(file, *legacy, "Default");
    if (!p.IP.empty()) {
      p.IsDefault = true;
      p.Enabled = true;
      cfg.Printers.push_back(std::move(p));
    }
  }
  constexpr std::string_view kPrinterPrefix = "printer.";
  // Sections without an IP are skipped; printers follow the file's section order, after the legacy
  // one.
  for (const ini::Section& s : file.Sections()) {
    if (!s.Name().starts_with(kPrinterPrefix)) {
      continue;
    }
    // The text after "printer." serves as the name only when the section has no name key.
    PrinterConfig p = parsePrinterSection(file, s, s.Name().substr(kPrinterPrefix.size()));
    if (!p.IP.empty()) {
      cfg.Printers.push_back(std::move(p));
    }
  }

  setNonEmpty("local", "cache_db", cfg.CacheDB);
  setNonEmpty("local", "log_file", cfg.LogFile);
  setNonEmpty("local", "log_level", cfg.LogLevel);

  if (const std::string* v = get("features", "allowed_commands"); v != nullptr && !v->empty()) {
    // A list with no names in it, such as " , ", keeps the default commands.
    if (auto names = parseCSV(*v); !names.empty()) {
      cfg.AllowedCommands = std::move(names);
    }
  }

  if (const std::string* v = get("health", "port")) {
    if (const auto port = base::ParseInt64(*v)) {
      cfg.HealthPort = *port;
    }
  }
  if (const std::string* v = get("health", "enabled")) {
    // As with a printer's enabled key, anything but "false" turns it on.
    cfg.HealthEnabled = *v != "false";
  }
  return cfg;
}

base::Status CheckSavable(std::string_view value) {
  // A value counts as savable when ini::QuoteValue can write it; the quoted text itself is thrown
  // away.
  if (auto written = ini::QuoteValue(value); !written) {
    return base::Fail(written.error());
  }
  return {};
}

base::Status CheckSavable(const PrinterConfig& p) {
  // The section name is checked after sectionName's replacements, then each text field; the port
  // is a number and is not checked.
  if (auto st = ini::CheckSectionName(sectionName(p.Name)); !st) {
    return st;
  }
  for (const std::string* v : {&p.Name, &p.IP, &p.Model, &p.LabelSize, &p.Purpose}) {
    if (auto st = CheckSavable(*v); !st) {
      return st;
    }
  }
  return {};
}

base::Status Config::Save(const std::string& path) const {
  const fs::path target(path);
  if (target.has_parent_path()) {
    (void)base::CreateDirs(target.parent_path());  // a failure shows when the file is written
  }

  ini::File file;
  file.Add("connection").Set("api_url", APIUrl);
  // Section name -> the last printer written to it.
  std::map<std::string, const PrinterConfig*> sections;
  for (const PrinterConfig& p : Printers) {
    // Two printers whose names differ only in case or blanks share one section.
    const std::string name = sectionName(p.Name);
    ini::Section& s = file.Add(name);
    sections[name] = &p;
    s.Set("name", p.Name);
    s.Set("ip", p.IP);
    s.Set("port", std::to_string(p.Port));
    s.Set("model", p.Model);
    s.Set("label_size", p.LabelSize);
    s.Set("purpose", p.Purpose);
    // is_default is written only when true and enabled only when false; parsePrinterSection
    // assumes the other values when a key is absent.
    if (p.IsDefault) {
      s.Set("is_default", "true");
    }
    if (!p.Enabled) {
      s.Set("enabled", "false");
    }
  }
  // This must come after the loop, because a parent section's flags are final only once every
  // printer has been written.
  writeInheritedFlags(file, sections);
  ini::Section& local = file.Add("local");
  local.Set("cache_db", CacheDB);
  local.Set("log_file", LogFile);
  local.Set("log_level", LogLevel);
  // An empty list writes an empty value, which LoadFromINI reads as unset, so the default commands
  // return on the next load.
  file.Add("features").Set("allowed_commands", fmt::format("{}", fmt::join(AllowedCommands, ",")));

  auto text = file.Write();
  if (!text) {
    return base::Fail(fmt::format("write {}", path), text.error());
  }
  // target is passed as given; replaceFile follows links to the file they point to.
  return replaceFile(target, *text);
}

}  // namespace haldrix::config
