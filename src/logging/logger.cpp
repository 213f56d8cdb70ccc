/*
 * Provides level names and parsing, a standard-error writer and the Logger handle. Every copy of a
 * Logger shares one Core that holds the minimum level, the layout, the writer and a mutex. Log
 * drops records below the minimum, formats the whole line without the lock, and then holds the
 * mutex only for the single Write call, so lines from concurrent callers never interleave.
 */
#include "logging/logger.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/error.h"

namespace haldrix::logging {

// An enum value outside the four named ones falls out of the switch and is named INFO.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

Level ParseLevel(std::string_view word) {
  // Works on an upper-cased copy. Each byte is cast to unsigned char because toupper on a negative
  // char is undefined.
  std::string upper(word);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (upper == "DEBUG") {
    return Level::Debug;
  }
  if (upper == "WARN" || upper == "WARNING") {
    return Level::Warn;
  }
  if (upper == "ERROR") {
    return Level::Error;
  }
  return Level::Info;
}

namespace {

class Stderr final : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    // stderr is unbuffered: one fwrite is one write of the whole line.
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
      return base::Fail(std::string("write standard error: ") + base::ErrnoText(errno));
    }
    return {};
  }
};

}  // namespace

// One instance is created on the first call and shared by every later caller.
std::shared_ptr<Writer> StderrWriter() {
  static const auto kWriter = std::make_shared<Stderr>();
  return kWriter;
}

struct Logger::Core {
  Level minLevel;
  LineFormat format;
  std::shared_ptr<Writer> out;
  std::mutex mu;
};

Logger::Logger(Level minLevel, std::shared_ptr<Writer> out, LineFormat format)
    : core_(std::make_shared<Core>(minLevel, format, std::move(out))) {}

// Compares the underlying numbers: with minimum Info (0), Debug (-4) is dropped while Warn (4) and
// Error (8) pass.
bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(core_->minLevel);
}

Level Logger::MinLevel() const {
  return core_->minLevel;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) {
    return;
  }
  const auto now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(160);
  if (core_->format == LineFormat::Plain) {
    AppendPlainRecord(line, now, level, msg, attrs);
  } else {
    AppendRecord(line, now, level, msg, attrs);
  }
  // The line is already complete here, so the lock covers only the write.
  std::lock_guard lock(core_->mu);
  // A failed write loses the record; logging never fails its caller.
  (void)core_->out->Write(line);
}

Logger Default() {
  static const Logger kLogger(Level::Info, StderrWriter(), LineFormat::Plain);
  return kLogger;
}

}  // namespace haldrix::logging
