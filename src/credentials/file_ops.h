#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace haldrix::credentials {

// Replaces `path` with `data` through a temporary file in the same folder
// (owner-only permissions, flushed to disk, then renamed over the target),
// so a crash or a full disk leaves either the old or the new file whole.
[[nodiscard]] base::Status WritePrivateFileAtomic(const std::filesystem::path& path,
                                                  std::string_view data);

// An exclusive advisory lock on a lock file, held until destruction. Keeps
// two processes (or two threads) from interleaving read-modify-write cycles.
class FileLock {
 public:
  [[nodiscard]] static base::Result<FileLock> Acquire(const std::filesystem::path& lockPath);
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
