#include "logging/setup.h"

#include <filesystem>

#include "base/files.h"
#include "logging/rotating_file.h"

namespace haldrix::logging {

Logger Setup(const std::string& path, std::string_view levelWord, std::int64_t maxSizeMB,
             int maxBackups, int maxAgeDays) {
  const Level level = ParseLevel(levelWord);
  if (path.empty()) {
    return Logger(level, StderrWriter());
  }
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    (void)base::CreateDirs(file.parent_path());  // a failure shows when the file is opened
  }
  RotatingFile::Options options;
  options.path = file;
  // A size of zero or less would refuse every line; take 100 MB, as common
  // rotating writers do.
  options.maxBytes = (maxSizeMB > 0 ? maxSizeMB : 100) * 1024 * 1024;
  options.maxBackups = maxBackups;
  options.maxAge = std::chrono::hours(24LL * maxAgeDays);
  return Logger(level, std::make_shared<RotatingFile>(std::move(options)));
}

}  // namespace haldrix::logging
