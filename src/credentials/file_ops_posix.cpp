/*
 * POSIX versions of the private-file helpers. Writes go through an exclusively created 0600
 * temporary file, then fsync, then rename. Reads open with O_NOFOLLOW and check the type and size
 * with fstat on the same descriptor. The lock is a flock polled until a deadline. Error text uses
 * errno saved right after the failing call.
 */
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "credentials/file_ops.h"

namespace haldrix::credentials {

namespace {

// Must run before any other system call, because it reads the errno left by the most recent one.
std::string sysError(const std::string& what) {
  return what + ": " + base::ErrnoText(errno);
}

}  // namespace

base::Status WritePrivateFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::random_device rd;
  // The random suffix is printed as eight hex digits, so rd() returning 0x1f turns /d/c.json into
  // /d/c.json.tmp-0000001f.
  const std::string tmp = fmt::format("{}.tmp-{:08x}", path.string(), rd());
  // O_EXCL makes a name clash fail instead of writing into an existing file, and 0600 keeps the
  // temporary file private before it replaces the target.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(sysError("open " + tmp));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal interrupting write is retried, while a zero-byte write counts as failure so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // close and unlink may overwrite errno, so the write error is saved and restored for
      // sysError.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = err;
      return base::Fail(sysError("write " + path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return base::Fail(sysError("write " + path.string()));
  }
  ::close(fd);
  // rename replaces the target in one step, so readers see either the old file or the flushed new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return base::Fail(sysError("write " + path.string()));
  }
  // Make the rename itself durable.
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  // A failure to open or sync the folder is ignored and still reports success, because the data is
  // already in place.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, ReadError> ReadPrivateFile(const std::filesystem::path& path,
                                                      std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const bool missing = errno == ENOENT;
    return std::unexpected(ReadError{base::Error(sysError("open " + path.string())), missing});
  }
  struct stat st {};
  std::string out;
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0) {
    problem = sysError("stat " + path.string());
  } else if (!S_ISREG(st.st_mode)) {
    problem = path.string() + ": not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    problem = fmt::format("{}: larger than {} bytes", path.string(), limit);
  } else {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Keeps only the bytes actually read, so a file that shrank after fstat yields its shorter
    // content.
    out.resize(done);
  }
  ::close(fd);
  if (problem) {
    return std::unexpected(ReadError{base::Error(*problem), false});
  }
  return out;
}

base::Result<FileLock> FileLock::Acquire(const std::filesystem::path& lockPath,
                                         std::chrono::milliseconds wait) {
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(sysError("open " + lockPath.string()));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) {
      continue;
    }
    // EINTR is retried at once, and EWOULDBLOCK every 10 ms until the deadline, so the default
    // 10000 ms wait allows about 1000 tries.
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (err == EWOULDBLOCK) {
        return base::Fail(fmt::format("lock {}: still held by another process after {} ms",
                                      lockPath.string(), wait.count()));
      }
      errno = err;
      return base::Fail(sysError("lock " + lockPath.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return FileLock(fd);
}

// The moved-from lock gets -1, which the destructor skips, so the lock is released only once.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock::~FileLock() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));  // releases the lock
  }
}

}  // namespace haldrix::credentials
