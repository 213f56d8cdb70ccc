/*
 * Writes nlohmann::json values as compact canonical text and parses text into them without letting
 * exceptions escape. WriteJSON recurses through writeValue, which sends every string and member
 * name through AppendJSONString and every number through AppendJSONNumber, both built on
 * base/text's rune decoder and shortest-digit helpers. ParseJSON passes the text through
 * mendForParse, replaces invalid UTF-8, and parses with a callback that caps nesting, turning each
 * failure into a Result error.
 */
#include "base/json.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace haldrix::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Binary and discarded values have no JSON form, so they are written as null.
void writeValue(std::string& out, const nlohmann::json& v, const JSONWriteOptions& options) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      out.append("null");
      return;
    case Type::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      // The cast rounds to the nearest double, so 9007199254740993 is written as 9007199254740992.
      if (options.integersAsDoubles) {
        AppendJSONNumber(out, static_cast<double>(v.get<std::int64_t>()));
      } else {
        out.append(std::to_string(v.get<std::int64_t>()));
      }
      return;
    case Type::number_unsigned:
      if (options.integersAsDoubles) {
        AppendJSONNumber(out, static_cast<double>(v.get<std::uint64_t>()));
      } else {
        out.append(std::to_string(v.get<std::uint64_t>()));
      }
      return;
    case Type::number_float:
      AppendJSONNumber(out, v.get<double>());
      return;
    case Type::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        writeValue(out, item, options);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map ordered by std::string's
      // operator<, which compares bytes as unsigned: already the order we need.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A skipped member leaves `first` unchanged, so no stray comma precedes the next one.
        if (options.skipMember && options.skipMember(it.key())) {
          continue;
        }
        if (!first) {
          out.push_back(',');
        }
        first = false;
        AppendJSONString(out, it.key());
        out.push_back(':');
        writeValue(out, it.value(), options);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  auto flush = [&](std::size_t end) { out.append(s.substr(start, end - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      flush(i);
      out.append("\\ufffd");
      i += IllFormedLength(s.substr(i));
      start = i;
      continue;
    }
    // These two are line terminators in JavaScript; every other valid multi-byte rune stays raw.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + width;
    }
    i += width;
  }
  flush(s.size());
  out.push_back('"');
}

void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; nothing parsed from JSON holds one.
    out.append("null");
    return;
  }
  const double a = std::fabs(v);
  // The exponent form has at least one exponent digit, so 1e21 is written as 1e+21 and 1e-7 as
  // 1e-7; zero is written as 0, or -0 when negative.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  AppendDecimal(out, ShortestDigits(v), exponent, 1);
}

std::string WriteJSON(const nlohmann::json& value, const JSONWriteOptions& options) {
  std::string out;
  writeValue(out, value, options);
  return out;
}

Error JSONTypeError(std::string_view where, const nlohmann::json& value, std::string_view as) {
  return Error(fmt::format("{}{}cannot read a JSON {} as {}", where, where.empty() ? "" : ": ",
                           value.type_name(), as));
}

Result<std::int64_t> JSONInt64(const nlohmann::json& v) {
  // This check comes first because is_number_integer also holds for unsigned values, and
  // get<int64_t> of one above INT64_MAX would not keep its value.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return Fail("number out of range");
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  // Only floats reach here, including one parsed from 2.0.
  if (v.is_number()) {
    return Fail(
        fmt::format("cannot read the number {} as an integer", FormatDouble(v.get<double>())));
  }
  return Fail(JSONTypeError("", v, "an integer"));
}

namespace {

// Deeper than any message of the system: refused while parsing, before
// anything that recurses over the value (the canonical form, printers) sees it.
constexpr int kMaxDepth = 64;

struct TooDeep {};

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // OR-ing with 0x20 folds 'A'..'F' onto 'a'..'f'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
    return (c | 0x20) - 'a' + 10;
  }
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) {
      return -1;
    }
    unit = unit * 16 + h;
  }
  return unit;
}

// A '-0' followed by any of these characters is another number, such as -0.5 or -0e1, and is left
// alone.
bool continuesNumber(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return false;
  }
  const char c = text[at];
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
}

// Two things the parser would get wrong, mended in the text before it runs:
// an escaped lone surrogate (which it refuses) becomes "\ufffd", as invalid
// text does elsewhere; with `negativeZero`, the number -0 (which it reads as
// the integer 0) becomes -0.0, keeping its sign. Empty when nothing needs
// mending.
std::optional<std::string> mendForParse(std::string_view text, bool negativeZero) {
  // Stays empty until the first replacement, so text that needs no change is never copied.
  std::optional<std::string> out;
  std::size_t copied = 0;
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 16);
    }
    out->append(text.substr(copied, at - copied)).append(with);
    copied = at + length;
  };
  // Tracks whether i is inside a string literal, so escapes are examined only in strings and -0 is
  // rewritten only as a number.
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const int unit = escapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = escapedUnit(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
          } else {
            replace(i, 6, "\\ufffd");
            i += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        i += 2;  // the escaped character, whatever it is
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (negativeZero && c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               !continuesNumber(text, i + 2) &&
               (i == 0 || (text[i - 1] != 'e' && text[i - 1] != 'E'))) {
      // For example, [-0] becomes [-0.0]. The e/E test leaves an exponent such as 1e-0 alone.
      replace(i, 2, "-0.0");
      i += 2;
      continue;
    }
    ++i;
  }
  if (out) {
    out->append(text.substr(copied));
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, const ParseOptions& options) {
  // Stops the parse by throwing, because returning false would only drop the value. The array or
  // object opened at depth 64, the 65th level, throws.
  const nlohmann::json::parser_callback_t limitDepth =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // `depth` counts the levels outside the array or object being opened.
        using Event = nlohmann::json::parse_event_t;
        if (depth >= kMaxDepth && (event == Event::array_start || event == Event::object_start)) {
          throw TooDeep{};
        }
        return true;
      };
  try {
    const std::optional<std::string> mended = mendForParse(text, options.negativeZero);
    const std::string_view input = mended ? std::string_view(*mended) : text;
    // The mend changes only ASCII bytes, so validity is checked after it. nlohmann's parser
    // refuses invalid UTF-8 in strings, so such input is turned into U+FFFD first.
    if (IsValidUTF8(input)) {
      return nlohmann::json::parse(input, limitDepth);
    }
    return nlohmann::json::parse(ToValidUTF8(input), limitDepth);
  } catch (const TooDeep&) {
    return Fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth));
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return Fail("invalid JSON: number out of range");
  } catch (const std::exception&) {
    return Fail("invalid JSON");
  }
}

}  // namespace haldrix::base
