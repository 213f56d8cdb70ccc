/*
 * Turns a log record into one line of text, in a key=value layout or a plain layout, appended to
 * the caller's string. Both layouts split the time into whole seconds and milliseconds and take
 * the local calendar fields from a per-thread cache keyed by the second. Attribute values go
 * through a visitor over the value variant, and text is quoted only when it could not be read back
 * bare.
 */
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "logging/local_time.h"
#include "logging/logger.h"

namespace haldrix::logging {

namespace {

// Empty text is quoted so that it still shows as a pair of quotes. ASCII bytes are checked
// directly; any byte at or above 0x80 starts rune decoding, and a decode error of width one or a
// rune that base::IsPrint rejects forces quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) {
    return true;
  }
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) {
        return true;
      }
      ++i;
      continue;
    }
    const auto [r, width] = base::DecodeRune(s.substr(i));
    if ((r == base::kRuneError && width == 1) || !base::IsPrint(r)) {
      return true;
    }
    i += width;
  }
  return false;
}

// Writes exactly two digits, the tens and units of v: 7 gives "07" and 2025 gives "25".
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append4(std::string& out, int v) {
  append2(out, v / 100);
  append2(out, v % 100);
}

// Breaking a time into local fields is the costly part of a record; one
// cache per thread keeps it to once a second.
struct LocalSecond {
  std::time_t second = -1;
  std::tm fields{};
  long offset = 0;
};

// Calls ToLocal only when the second differs from the cached one. The returned reference is
// overwritten by this thread's next call for another second.
const LocalSecond& localFields(std::time_t second) {
  thread_local LocalSecond cache;
  if (cache.second != second) {
    const LocalFields local = ToLocal(second);
    cache.second = second;
    cache.fields = local.fields;
    cache.offset = local.offsetSeconds;
  }
  return cache;
}

// Floor division on milliseconds: -1500 gives s = -1 and rem = -500, corrected to second -2 and
// 500 ms, so millis always lands in 0 to 999.
void splitTime(SystemTime t, std::time_t& second, int& millis) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor division, so times before 1970 still truncate towards the past.
  std::int64_t s = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  second = static_cast<std::time_t>(s);
  millis = static_cast<int>(rem);
}

// Both integer alternatives reach the last branch, where to_chars writes into 24 bytes, enough for
// any 64-bit value with its sign.
void appendValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(base::FormatDouble(v));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out.append(base::FormatDuration(v));
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          AppendTime(out, v);
        } else {
          std::array<char, 24> buf{};
          const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
          out.append(buf.data(), res.ptr);
        }
      },
      value);
}

void appendAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.Key());
    out.push_back('=');
    appendValue(out, a.Val());
  }
}

}  // namespace

void AppendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    base::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendTime(std::string& out, SystemTime t) {
  std::time_t second = 0;
  int millis = 0;
  splitTime(t, second, millis);
  const LocalSecond& local = localFields(second);
  const std::tm& f = local.fields;
  append4(out, f.tm_year + 1900);
  out.push_back('-');
  append2(out, f.tm_mon + 1);
  out.push_back('-');
  append2(out, f.tm_mday);
  out.push_back('T');
  append2(out, f.tm_hour);
  out.push_back(':');
  append2(out, f.tm_min);
  out.push_back(':');
  append2(out, f.tm_sec);
  out.push_back('.');
  // Milliseconds as one hundreds digit and then two more: 120 gives "1" then "20".
  out.push_back(static_cast<char>('0' + millis / 100));
  append2(out, millis % 100);
  // A zero offset prints Z. Otherwise the sign, hours and minutes are printed, so -34200 seconds
  // gives "-09:30"; leftover seconds of an offset are dropped.
  long offset = local.offset;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) {
    offset = -offset;
  }
  append2(out, static_cast<int>(offset / 3600));
  out.push_back(':');
  append2(out, static_cast<int>(offset / 60 % 60));
}

void AppendRecord(std::string& out, SystemTime t, Level level, std::string_view msg,
                  std::span<const Attr> attrs) {
  out.append("time=");
  AppendTime(out, t);
  out.append(" level=");
  out.append(LevelName(level));
  out.append(" msg=");
  AppendText(out, msg);
  appendAttrs(out, attrs);
  out.push_back('\n');
}

// Unlike AppendRecord, the date uses slashes and has no milliseconds or offset, and the message is
// appended raw without quoting; attributes are still quoted where needed.
void AppendPlainRecord(std::string& out, SystemTime t, Level level, std::string_view msg,
                       std::span<const Attr> attrs) {
  std::time_t second = 0;
  int millis = 0;
  splitTime(t, second, millis);
  const std::tm& f = localFields(second).fields;
  append4(out, f.tm_year + 1900);
  out.push_back('/');
  append2(out, f.tm_mon + 1);
  out.push_back('/');
  append2(out, f.tm_mday);
  out.push_back(' ');
  append2(out, f.tm_hour);
  out.push_back(':');
  append2(out, f.tm_min);
  out.push_back(':');
  append2(out, f.tm_sec);
  out.push_back(' ');
  out.append(LevelName(level));
  out.push_back(' ');
  out.append(msg);
  appendAttrs(out, attrs);
  out.push_back('\n');
}

}  // namespace haldrix::logging
