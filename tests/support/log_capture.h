#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace haldrix::testing {

// A log output that keeps every line, for checking what a component logged.
class LogCapture final : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }

  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The lines that contain `needle`, in order.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  [[nodiscard]] std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(needle) != std::string::npos) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at `level` writing into a fresh capture.
struct CapturedLogger {
  explicit CapturedLogger(logging::Level level = logging::Level::Debug)
      : capture(std::make_shared<LogCapture>()), logger(level, capture) {}

  std::shared_ptr<LogCapture> capture;
  logging::Logger logger;
};

}  // namespace haldrix::testing
