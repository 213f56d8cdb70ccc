/*
 * Small text helpers for formatting durations and doubles, parsing integers, decoding, repairing
 * and quoting UTF-8, testing printability, and redacting secrets. DecodeRune is the core that
 * IsValidUTF8, ToValidUTF8, AppendQuoted and the JSON writer build on, each treating kRuneError
 * with width 1 as an ill-formed sequence whose span IllFormedLength measures. ShortestDigits
 * yields a double's shortest round-trip digits, and AppendDecimal lays them out in plain or
 * exponent form.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace haldrix::base {

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped (and the
// point too when the fraction is zero), in front of the tail of `buf`.
// Returns the new start and v / 10^prec.
std::size_t fracInto(std::array<char, 40>& buf, std::size_t w, std::uint64_t v, int prec,
                     std::uint64_t& rest) {
  // `print` turns on at the first non-zero digit from the right, which drops trailing zeros: v
  // 1500000 with prec 6 writes .5 and leaves rest 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  rest = v;
  return w;
}

std::size_t intInto(std::array<char, 40>& buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  }
}

// An inclusive range of code points. kNotPrintable is sorted by lo with no overlaps, which the
// binary search in IsPrint relies on.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Blanks other than U+0020 and format characters (Unicode categories Zs, Zl,
// Zp, Cf), which are not printable.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

}  // namespace

// Fills buf from its end backwards. Below a second one unit is used, so 1500000 ns is 1.5ms. From
// a second on, units are chained and zero higher units omitted: 3723500000000 ns gives 1h2m3.5s,
// and 60000000000 gives 1m0s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::array<char, 40> buf{};
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the minimum value representable.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  constexpr std::uint64_t kMicro = 1'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;

  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    }
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fracInto(buf, w, u, prec, u);
    w = intInto(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fracInto(buf, w, u, 9, u);
    w = intInto(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = intInto(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = intInto(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return {buf.data() + w, buf.size() - w};
}

// Accepts an optional sign and one or more ASCII digits only, so empty text, spaces or '+' alone
// are syntax errors. -9223372036854775808 parses, but 9223372036854775808 is out of range.
Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!allDigits) {
    return Fail("parsing " + Quote(s) + ": invalid syntax");
  }
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = s.front() == '-' ? s : digits;
  std::int64_t v = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc()) {
    return Fail("parsing " + Quote(s) + ": value out of range");
  }
  return v;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
    return false;
  }
  if (r < 0xA0) {
    return true;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return false;
  }
  // Private use areas and non-characters.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  // upper_bound finds the first range starting above r, so only the range before it can hold r;
  // for 0x2005 that is {0x2000, 0x200F}, so r is not printable.
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const Range& range) { return v < range.lo; });
  return it == std::begin(kNotPrintable) || r > std::prev(it)->hi;
}

// Reads s[0] unchecked, so s must be non-empty. Every failure is {kRuneError, 1}, which a
// well-formed U+FFFD (width 3) never is. Overlong forms fail the `min` test, since E0 80 80
// decodes to 0, below 0x800.
DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() <= need) {
    return {kRuneError, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return {kRuneError, 1};
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kRuneError, 1};
  }
  return {r, need + 1};
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Removes every trailing slash, so "a/b//" becomes "a/b" and "//" becomes empty.
std::string_view TrimSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return url;
}

std::string Redact(std::string_view text, std::span<const std::string_view> secrets,
                   std::size_t limit) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 10)) {
      out.replace(at, secret.size(), "[redacted]");
    }
  }
  if (out.size() > limit) {
    std::size_t cut = limit;
    // Backs off over continuation bytes so the cut never splits a character: with limit 5 and a
    // two-byte character at bytes 4 and 5, cut becomes 4.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    out.resize(cut);
    out.append("...");
  }
  return out;
}

Error RedactError(const Error& error, std::span<const std::string_view> secrets) {
  std::string text = Redact(error.Message(), secrets, std::string::npos);
  if (text == error.Message()) {
    return error;
  }
  return Error(std::move(text));
}

// The literal rounds to 2^63 as a double, so any t at or above it cannot be converted and is
// clamped instead.
std::int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  const double t = std::trunc(v);
  if (t >= 9223372036854775807.0) {
    return INT64_MAX;
  }
  if (t <= -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(t);
}

bool IsValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      return false;
    }
    i += width;
  }
  return true;
}

// Gives how many bytes one U+FFFD replaces. The second byte's narrowed range stops overlong forms,
// surrogates and values past U+10FFFF at 1: E0 80 and ED A0 give 1, and F0 90 80 followed by 'x'
// gives 3.
std::size_t IllFormedLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The range of the second byte after each lead byte; the rest are 80..BF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n <= need && n < s.size()) {
    const auto b = static_cast<unsigned char>(s[n]);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
      break;
    }
    ++n;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      AppendUTF8(out, kRuneError);
      i += IllFormedLength(s.substr(i));
    } else {
      out.append(s.substr(i, width));
      i += width;
    }
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x80) {
        out.append("\\x");
        appendHex(out, b, 2);
        ++i;
        continue;
      }
    }
    const std::string_view raw = s.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out.append("\\x");
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      appendHex(out, r, 4);
    } else {
      out.append("\\U");
      appendHex(out, r, 8);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// std::to_chars in scientific form without a precision gives the shortest round-trip digits. For
// example, 1234.5 prints as 1.2345e+03, giving digits 12345 and point 4, the count of digits
// before the decimal point.
ShortestDecimal ShortestDigits(double v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  if (v == 0) {
    return d;
  }
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                 std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      d.digits.push_back(c);
    }
  }
  int exp = 0;
  const auto expText = text.substr(e + 1);
  const char* first = expText.data() + (expText.front() == '+' ? 1 : 0);
  std::from_chars(first, expText.data() + expText.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
  }
  d.point = exp + 1;
  return d;
}

// The plain layouts depend on point: 0.00012 (digits 12, point -3) gets "0." and three zeros, 1200
// (point 4) gets two zeros appended, and 1234.5 splits after four digits.
void AppendDecimal(std::string& out, const ShortestDecimal& d, bool exponent, int minExpDigits) {
  if (d.negative) {
    out.push_back('-');
  }
  if (d.digits.empty()) {
    out.push_back('0');
    return;
  }
  const int nd = static_cast<int>(d.digits.size());
  if (exponent) {
    const int exp = d.point - 1;
    out.push_back(d.digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const std::string digits = std::to_string(std::abs(exp));
    if (static_cast<int>(digits.size()) < minExpDigits) {
      out.append(static_cast<std::size_t>(minExpDigits) - digits.size(), '0');
    }
    out.append(digits);
  } else if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits);
  } else if (d.point >= nd) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

// Uses exponent form with two exponent digits when the exponent is below -4 or at least 6: 1e6
// gives 1e+06, 0.0001 stays 0.0001, and 0.00001 gives 1e-05.
std::string FormatDouble(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  const ShortestDecimal d = ShortestDigits(v);
  const int exp = d.point - 1;
  std::string out;
  AppendDecimal(out, d, !d.digits.empty() && (exp < -4 || exp >= 6), 2);
  return out;
}

// Every byte must be printable ASCII other than space; an empty view passes.
bool IsURLText(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c > ' ' && c < '\x7f'; });
}

}  // namespace haldrix::base
