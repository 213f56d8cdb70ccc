/*
 * Windows versions of the same helpers. Reads open a link as itself and reject reparse points and
 * folders. Writes go through a CREATE_NEW temporary file that MoveFileExW replaces with
 * write-through. The lock is a one-byte LockFileEx lock polled every 10 ms until the deadline.
 */
#include <random>
#include <string>
#include <utility>

#include <windows.h>

#include "credentials/file_ops.h"

namespace haldrix::credentials {

namespace {

std::string lastError(const std::string& what) {
  return what + ": Windows error " + std::to_string(GetLastError());
}

}  // namespace

std::expected<std::string, ReadError> ReadPrivateFile(const std::filesystem::path& path,
                                                      std::size_t limit) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link is opened as itself, and
  // then refused as not a regular file.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing file and a missing folder both count as missing.
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return std::unexpected(ReadError{base::Error(lastError("open " + path.string())), missing});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  std::string out;
  std::string problem;
  if (!GetFileInformationByHandle(h, &info) || !GetFileSizeEx(h, &size)) {
    problem = lastError("stat " + path.string());
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
             0) {
    problem = path.string() + ": not a regular file";
  } else if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    problem = path.string() + ": larger than " + std::to_string(limit) + " bytes";
  } else {
    out.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // ReadFile is skipped for an empty file; read stays 0, so the result is an empty string.
    if (!out.empty() && !ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &read, nullptr)) {
      problem = lastError("read " + path.string());
    }
    out.resize(read);
  }
  CloseHandle(h);
  // An empty problem string means every check passed.
  if (!problem.empty()) {
    return std::unexpected(ReadError{base::Error(problem), false});
  }
  return out;
}

base::Status WritePrivateFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::random_device rd;
  std::filesystem::path tmp = path;
  // The suffix is the random value in decimal, so 42 turns c.json into c.json.tmp-42.
  tmp += L".tmp-" + std::to_wstring(rd());
  // The data folder lives under the user's profile, whose ACL already
  // limits access to that user; the file inherits it.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(lastError("open " + tmp.string()));
  }
  DWORD written = 0;
  // A short write counts as failure, and FlushFileBuffers must also succeed before the rename.
  const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size() && FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return base::Fail(lastError("write " + path.string()));
  }
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, doing the job of the folder
  // fsync on POSIX.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Built before DeleteFileW, which could change the last error.
    const std::string err = lastError("write " + path.string());
    DeleteFileW(tmp.c_str());
    return base::Fail(err);
  }
  return {};
}

base::Result<FileLock> FileLock::Acquire(const std::filesystem::path& lockPath,
                                         std::chrono::milliseconds wait) {
  // OPEN_ALWAYS creates the lock file on first use, and the broad share flags let every process
  // open it and contend at LockFileEx instead of failing at open.
  HANDLE h = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(lastError("open " + lockPath.string()));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED ov{};
    // The zeroed OVERLAPPED puts the lock at offset 0 with length 1, so all holders contend for
    // the same byte.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      break;
    }
    // With LOCKFILE_FAIL_IMMEDIATELY a held lock reports ERROR_LOCK_VIOLATION; only that is
    // retried, and any other error ends the wait at once.
    if (GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      const std::string err = GetLastError() == ERROR_LOCK_VIOLATION
                                  ? "lock " + lockPath.string() +
                                        ": still held by another process after " +
                                        std::to_string(wait.count()) + " ms"
                                  : lastError("lock " + lockPath.string());
      CloseHandle(h);
      return base::Fail(err);
    }
    Sleep(10);
  }
  // The HANDLE is stored in the integer field and cast back in the destructor.
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

// -1 marks a moved-from lock, which the destructor leaves alone.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock::~FileLock() {
  if (handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // releases the lock
  }
}

}  // namespace haldrix::credentials
