#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace haldrix::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

[[nodiscard]] std::string_view LevelName(Level level);

// Upper-cases the word and maps it: DEBUG, WARN/WARNING, ERROR; anything
// else (INFO, the empty word, a word with blanks) is INFO.
[[nodiscard]] Level ParseLevel(std::string_view word);

using SystemTime = std::chrono::system_clock::time_point;

// One attribute of a record. It only borrows text, so build it in the
// logging call itself, never keep it.
class Attr {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool,
                             std::chrono::nanoseconds, SystemTime>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, const base::Error& e)
      : key_(key), value_(std::string_view(e.Message())) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  Attr(std::string_view key, double v) : key_(key), value_(v) {}
  Attr(std::string_view key, SystemTime v) : key_(key), value_(v) {}
  template <typename Rep, typename Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string_view key, T v)
      : key_(key), value_(toInteger(v)) {}

  [[nodiscard]] std::string_view Key() const { return key_; }
  [[nodiscard]] const Value& Val() const { return value_; }

 private:
  template <typename T>
  static Value toInteger(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }

  std::string_view key_;
  Value value_;
};

// Where finished lines go. Write gets one whole line per call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view line) = 0;
};

// Standard error, one write per line.
[[nodiscard]] std::shared_ptr<Writer> StderrWriter();

enum class LineFormat {
  // time=... level=... msg=... key=value
  KeyValue,
  // 2025/03/01 14:05:09 INFO message key=value (the process default logger)
  Plain,
};

// The leveled logger handed to every component. A cheap handle: copies share
// one output and one lock, which keeps each record whole and in order.
class Logger {
 public:
  Logger(Level minLevel, std::shared_ptr<Writer> out, LineFormat format = LineFormat::KeyValue);

  [[nodiscard]] bool Enabled(Level level) const;
  [[nodiscard]] Level MinLevel() const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The process default logger: INFO and above to standard error in the plain
// layout. Only for code that runs before the gateway's own logger exists.
[[nodiscard]] Logger Default();

// Record layout, exposed for the writer-independent tests and benchmarks.
void AppendRecord(std::string& out, SystemTime t, Level level, std::string_view msg,
                  std::span<const Attr> attrs);
void AppendPlainRecord(std::string& out, SystemTime t, Level level, std::string_view msg,
                       std::span<const Attr> attrs);
// Text as a value: bare, or quoted when it is empty or holds a blank, "=",
// a double quote, a control character or a non-printable/blank non-ASCII character.
void AppendText(std::string& out, std::string_view s);
// Local time, RFC 3339 with milliseconds: 2025-03-01T14:05:09.120+10:00.
void AppendTime(std::string& out, SystemTime t);

}  // namespace haldrix::logging
