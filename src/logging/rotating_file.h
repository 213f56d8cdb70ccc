#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"

namespace haldrix::logging {

// A log file that is moved aside when the next line would take it past
// maxBytes. Moved files get a UTC time stamp in their name
// (gateway-2025-03-01T04-05-09.120.log); a background task then deletes the
// ones beyond maxBackups or older than maxAge and gzips the rest. Writers
// never wait for that task.
class RotatingFile final : public Writer {
 public:
  struct Options {
    std::filesystem::path path;
    std::int64_t maxBytes = 50LL * 1024 * 1024;
    int maxBackups = 3;                                          // 0 keeps every rotated file
    std::chrono::hours maxAge{30 * 24};                          // zero keeps files of any age
    std::function<std::chrono::system_clock::time_point()> now;  // defaults to the system clock
  };

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line. A line longer than maxBytes is refused and not written.
  base::Status Write(std::string_view line) override;

  // Closes the file and waits for pending clean-up and compression to finish.
  // Later writes reopen the file.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The rotated name of `path` for time `t`: the stem, "-", the UTC time as
// 2006-01-02T15-04-05.000, then the extension.
[[nodiscard]] std::filesystem::path BackupName(const std::filesystem::path& path,
                                               std::chrono::system_clock::time_point t);

}  // namespace haldrix::logging
