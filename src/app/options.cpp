/*
 * Parses the command line against a table of nine flags, each bound to a member of Options by a
 * pointer-to-member whose variant alternative decides how its value is read: text unchanged,
 * integers through base::ParseInt64, booleans from a fixed set of spellings. ParseOptions walks
 * the arguments left to right, splits off "=value", takes the next argument for a text or integer
 * flag that has none, and stops at the first error with status 2 and the usage text. The same
 * table drives Usage, so a flag added to kFlags shows up in both.
 */
#include "app/options.h"

#include <array>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"

namespace haldrix::app {

namespace {

// One flag: its name without dashes, the member it sets and its help line.
struct Flag {
  std::string_view name;
  // The alternative held picks the parse in setValue and the type word in Usage.
  std::variant<std::string Options::*, std::int64_t Options::*, bool Options::*> field;
  std::string_view help;
};

// In alphabetical order, as the usage text lists them.
constexpr std::array<Flag, 9> kFlags{{
    {"config", &Options::config, "Config file path"},
    {"hmac", &Options::hmac, "Store HMAC secret via DPAPI (used with --provision)"},
    {"install-service", &Options::installService, "Install as Windows Service"},
    {"no-startup", &Options::noStartup, "Disable auto-start on Windows login"},
    {"provision", &Options::provision, "Store refresh token via DPAPI and exit"},
    {"service", &Options::service, "Run as Windows Service"},
    {"site-id", &Options::siteID, "Site ID (used with --provision)"},
    {"startup", &Options::startup, "Enable auto-start on Windows login"},
    {"version", &Options::version, "Print version and exit"},
}};

// Exact, case-sensitive match; returns null for anything not in kFlags, including help and h.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// Only these twelve spellings are accepted; "yes" or "true " with a trailing space give nullopt,
// which setValue reports as a parse error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      return false;
    }
  }
  return std::nullopt;
}

// The reason a value does not parse, or empty.
std::string setValue(Options& o, const Flag& flag, const std::string& value) {
  // Text flags take the value as given, so "-config=" sets an empty path.
  if (const auto* text = std::get_if<std::string Options::*>(&flag.field)) {
    o.** text = value;
    return {};
  }
  if (const auto* number = std::get_if<std::int64_t Options::*>(&flag.field)) {
    auto n = base::ParseInt64(value);
    if (!n) {
      // Only a message ending in that phrase is reported as out of range; any other failure reads
      // as a parse error.
      const bool range = n.error().Message().ends_with("value out of range");
      return fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), flag.name,
                         range ? "value out of range" : "parse error");
    }
    o.** number = *n;
    return {};
  }
  // Reached only when the flag holds the bool alternative.
  const auto b = parseBool(value);
  if (!b) {
    return fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value),
                       flag.name);
  }
  o.*std::get<bool Options::*>(flag.field) = *b;
  return {};
}

}  // namespace

// Boolean flags get no type word, so the site ID prints as "  -site-id int" and the next line
// holds its help; a default is added only for config and only when non-empty.
std::string Usage(std::string_view program, const std::string& defaultConfig) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag& f : kFlags) {
    out += fmt::format("  -{}", f.name);
    if (std::holds_alternative<std::string Options::*>(f.field)) {
      out += " string";
    } else if (std::holds_alternative<std::int64_t Options::*>(f.field)) {
      out += " int";
    }
    out += fmt::format("\n    \t{}", f.help);
    if (f.name == "config" && !defaultConfig.empty()) {
      out += fmt::format(" (default {})", base::Quote(defaultConfig));
    }
    out += "\n";
  }
  return out;
}

ParsedOptions ParseOptions(std::string_view program, std::span<const std::string> args,
                           const std::string& defaultConfig) {
  ParsedOptions out;
  // A command line without -config keeps this default.
  out.options.config = defaultConfig;
  // Any error ends parsing with status 2, the reason and then the usage text.
  auto fail = [&](const std::string& message) {
    out.exitCode = 2;
    out.message = message + "\n" + Usage(program, defaultConfig);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing stops at a lone "-" or any argument without a leading dash, leaving it and the rest
    // unread: "-service extra -version" sets only service.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first argument that is not an option ends them
    }
    // One dash is stripped, then a second if present; "--" alone ends parsing.
    std::string_view name = std::string_view(arg).substr(1);
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) {
        break;  // "--"
      }
    }
    // Rejects a third dash or an empty name, as in "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first '=', so "-config=a=b" gives config the value "a=b".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Help is caught only after the table lookup fails, and ends with status 0 and the usage
      // text alone.
      if (name == "help" || name == "h") {
        out.exitCode = 0;
        out.message = Usage(program, defaultConfig);
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const bool boolean = std::holds_alternative<bool Options::*>(flag->field);
    // A boolean with no "=" is set to true without taking the next argument: "-service false" sets
    // service and then stops at "false".
    if (!value) {
      if (boolean) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it starts with a dash: "-config -service" sets
        // config to "-service".
        value = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
    }
    if (const std::string reason = setValue(out.options, *flag, *value); !reason.empty()) {
      return fail(reason);
    }
  }
  return out;
}

}  // namespace haldrix::app
