#pragma once

#include <string>
#include <string_view>

namespace haldrix::base {

// Unicode simple case mappings, which map one code point to one code point and apply no
// locale (no Turkic dotless i), so they need no ICU. The full mappings differ for a few
// letters only: "ß" does not become "ss", and U+0130 'İ' lower-cases to plain "i".

[[nodiscard]] char32_t SimpleLower(char32_t r);

// The representative of r's case-folding class: "K", "k" and U+212A KELVIN SIGN all give 'k';
// "ς" and "Σ" give "σ"; "ẞ" gives "ß". Lower-case for nearly every script, but Cherokee folds
// to its capitals, as Unicode's case folding does.
[[nodiscard]] char32_t SimpleFold(char32_t r);

// Invalid UTF-8 bytes are copied through rather than replaced, so the text that comes back
// differs from the input only in letters.
[[nodiscard]] std::string ToLower(std::string_view s);

// Whether two UTF-8 texts are equal under simple case folding. An invalid byte equals only the
// same byte, never U+FFFD. "ß" and "ss" differ, because simple folding does not expand.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace haldrix::base
