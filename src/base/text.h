#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace haldrix::base {

// Compact duration text: "0s", "250ms", "1.5s", "1m0s", "1h0m0s", "1µs", "-2s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// A decimal integer with an optional sign, nothing else: errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
[[nodiscard]] Result<std::int64_t> ParseInt64(std::string_view s);

// The text without any trailing "/" (all of them: "https://x//" gives "https://x").
[[nodiscard]] std::string_view TrimSlash(std::string_view url);

// A double truncated toward zero, clamped to the int64 range (NaN gives 0).
[[nodiscard]] std::int64_t TruncateToInt64(double v);

// Text that echoes what a peer sent, made fit for a log line or an answer:
// every non-empty secret replaced by "[redacted]", then cut to `limit` bytes
// (at a character boundary, "..." appended).
[[nodiscard]] std::string Redact(std::string_view text, std::span<const std::string_view> secrets,
                                 std::size_t limit = 512);
[[nodiscard]] inline std::string Redact(std::string_view text,
                                        std::initializer_list<std::string_view> secrets,
                                        std::size_t limit = 512) {
  return Redact(text, std::span(secrets.begin(), secrets.size()), limit);
}

// How much of a body a peer sent back is kept in an error text.
inline constexpr std::size_t kEchoedTextMax = 200;

// `error` unchanged when its text holds none of the secrets; otherwise one
// error with the redacted text (the chain behind it is dropped with them).
[[nodiscard]] Error RedactError(const Error& error, std::span<const std::string_view> secrets);

// Double-quoted text with backslash escapes (\n, \t, \x01, \u00a0, ...);
// printable non-ASCII characters are kept, invalid UTF-8 bytes become \xNN.
[[nodiscard]] std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Shortest text that reads back to the same double, in the general form
// ("1.5", "123456", "1e+06", "1e-05", "NaN", "+Inf").
[[nodiscard]] std::string FormatDouble(double v);

// Whether a code point is a printable character: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Other blanks, controls, format
// characters, private-use code points and non-characters are not.
[[nodiscard]] bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at the start of `s` (non-empty). An invalid or
// truncated sequence yields U+FFFD with width 1.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
[[nodiscard]] DecodedRune DecodeRune(std::string_view s);
inline constexpr char32_t kRuneError = 0xFFFD;

void AppendUTF8(std::string& out, char32_t r);

// The length of the maximal subpart of an ill-formed UTF-8 sequence at the
// start of `s` (which DecodeRune reports as U+FFFD of width 1): the longest
// start of a well-formed sequence, or 1. Each such subpart stands for one
// U+FFFD (Unicode's "substitution of maximal subparts").
[[nodiscard]] std::size_t IllFormedLength(std::string_view s);

[[nodiscard]] bool IsValidUTF8(std::string_view s);

// Whether `s` holds only the printable ASCII a URL can contain (RFC 3986: no
// spaces, control characters or raw non-ASCII). Checked before a URL parser
// sees the text: Boost.URL 1.81 asserts on "scheme:" followed by one such byte.
[[nodiscard]] bool IsURLText(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string ToValidUTF8(std::string_view s);

// Shortest round-trip decimal digits of a finite double: value = 0.<digits> × 10^point.
// Zero gives empty digits.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
[[nodiscard]] ShortestDecimal ShortestDigits(double v);

// Lays out digits in plain notation, or in exponent notation ("1.5e-07")
// with at least `minExpDigits` exponent digits.
void AppendDecimal(std::string& out, const ShortestDecimal& d, bool exponent, int minExpDigits);

}  // namespace haldrix::base
