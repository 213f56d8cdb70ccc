#include "base/unicase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

#include "base/text.h"

namespace haldrix::base {

namespace {

struct CaseRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// Regenerate with scripts/gen_unicase.py when Unicode moves on.
#include "base/unicase_tables.inc"

constexpr bool sortedAndDisjoint(std::span<const CaseRange> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].first > table[i].last || table[i].stride == 0 ||
        (i > 0 && table[i - 1].last >= table[i].first)) {
      return false;
    }
  }
  return true;
}
// The binary search below finds at most one candidate run per code point.
static_assert(sortedAndDisjoint(kLowerRanges));
static_assert(sortedAndDisjoint(kFoldRanges));

char32_t lookup(std::span<const CaseRange> table, char32_t r) {
  const auto it =
      std::upper_bound(table.begin(), table.end(), r,
                       [](char32_t v, const CaseRange& range) { return v < range.first; });
  if (it == table.begin()) {
    return r;
  }
  const CaseRange& range = *std::prev(it);
  if (r > range.last || (r - range.first) % range.stride != 0) {
    return r;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + range.delta);
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// DecodeRune reports an invalid byte as U+FFFD of width 1; a real U+FFFD takes three bytes.
bool isInvalid(const DecodedRune& d) {
  return d.rune == kRuneError && d.width == 1;
}

// Folds the code point at s[i] and steps past it. Invalid bytes get keys above the last code
// point, so that each equals only the same byte and none equals a real U+FFFD.
char32_t foldNext(std::string_view s, std::size_t& i) {
  const DecodedRune d = DecodeRune(s.substr(i));
  const char32_t key =
      isInvalid(d) ? 0x110000 + static_cast<unsigned char>(s[i]) : SimpleFold(d.rune);
  i += d.width;
  return key;
}

}  // namespace

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) {
    return static_cast<char32_t>(asciiLower(static_cast<char>(r)));
  }
  return lookup(kLowerRanges, r);
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) {
    return static_cast<char32_t>(asciiLower(static_cast<char>(r)));
  }
  return lookup(kFoldRanges, r);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(asciiLower(s[i]));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (isInvalid(d)) {
      out.push_back(s[i]);
    } else {
      AppendUTF8(out, SimpleLower(d.rune));
    }
    i += d.width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Only a non-ASCII code point can fold to an ASCII letter (U+212A, U+017F), so the byte
    // shortcut needs both sides to be ASCII.
    if (static_cast<unsigned char>(a[i]) < 0x80 && static_cast<unsigned char>(b[j]) < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    if (foldNext(a, i) != foldNext(b, j)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

}  // namespace haldrix::base
