#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace haldrix::credentials {

// Replaces `path` with `data` through a temporary file in the same folder
// (owner-only permissions, flushed to disk, then renamed over the target),
// so a crash or a full disk leaves either the old or the new file whole.
[[nodiscard]] base::Status WritePrivateFileAtomic(const std::filesystem::path& path,
                                                  std::string_view data);

// The file's bytes, opened without following a symbolic link, refused when
// it is not a regular file or is larger than `limit`. A missing file gives
// an error that says so (`missing` set).
struct ReadError {
  base::Error error;
  bool missing = false;
};
[[nodiscard]] std::expected<std::string, ReadError> ReadPrivateFile(
    const std::filesystem::path& path, std::size_t limit);

// An exclusive advisory lock on a lock file, held until destruction. Keeps
// two processes (or two threads) from interleaving read-modify-write cycles.
// A lock not had within `wait` is an error rather than a hang: a stuck or
// hostile holder must not freeze the gateway.
class FileLock {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{10'000};
  [[nodiscard]] static base::Result<FileLock> Acquire(
      const std::filesystem::path& lockPath, std::chrono::milliseconds wait = kDefaultWait);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace haldrix::credentials
