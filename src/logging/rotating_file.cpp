/*
 * Implements a Writer that appends lines to one log file and moves it aside under a time-stamped
 * name when the next line would pass maxBytes. A background thread cleans up the moved copies.
 * Writes, opens and rotations run under mu. Each first open or rotation sets millPending and wakes
 * the thread, which scans the folder for names of the form stem-stamp plus extension, optionally
 * followed by .gz. It deletes files beyond maxBackups or older than maxAge and gzips the
 * uncompressed ones that remain. Close closes the file and waits until no clean-up is pending or
 * running.
 */
#include "logging/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "base/error.h"
#include "base/files.h"

namespace haldrix::logging {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kGzSuffix = ".gz";
constexpr std::size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

// The stamp is UTC, taken from system_clock and floored to milliseconds, with hyphens between the
// time fields so the name holds no colon: 2006-01-02 15:04:05.000 gives "2006-01-02T15-04-05.000".
std::string formatStamp(SysClock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), tod.subseconds().count());
}

// Inverse of formatStamp. It rejects a wrong length or any character off the shape, and rejects an
// impossible date through ymd.ok() (for example 02-30), hours above 23, and minutes or seconds
// above 59.
std::optional<SysClock::time_point> parseStamp(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != kStampLength) {
    return std::nullopt;
  }
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  if (!ymd.ok() || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 59) {
    return std::nullopt;
  }
  return sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
         milliseconds{num(20, 3)};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gzips src into dst; src is removed only once dst is complete. Neither is
// reached through a link, and the copy is as private as the log.
bool compressFile(const fs::path& src, const fs::path& dst) {
  auto in = base::OpenRegularFile(src);
  if (!in) {
    return false;
  }
  auto out = base::OpenPrivateFile(dst, base::OpenMode::Truncate);
  if (!out) {
    (void)std::fclose(*in);
    return false;
  }
  // A window size of 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
  // If init fails, the loop never runs and ok stays false, so dst is removed.
  z_stream z{};
  bool ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16 /* gzip */, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  std::vector<unsigned char> inBuf(std::size_t{64} * 1024);
  std::vector<unsigned char> outBuf(std::size_t{64} * 1024);
  for (bool done = !ok; !done;) {
    const std::size_t n = std::fread(inBuf.data(), 1, inBuf.size(), *in);
    // A short read marks the last chunk, which is deflated with Z_FINISH. A file of an exact
    // multiple of 64 KiB ends with one more read of zero bytes.
    done = n < inBuf.size();
    if (done && std::ferror(*in) != 0) {
      ok = false;
      break;
    }
    z.next_in = inBuf.data();
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may have more to give, so it is called again
    // until some room is left.
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      if (deflate(&z, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        ok = false;
        done = true;
        break;
      }
      const std::size_t have = outBuf.size() - z.avail_out;
      if (std::fwrite(outBuf.data(), 1, have, *out) != have) {
        ok = false;
        done = true;
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  (void)std::fclose(*in);
  // A failed close of the copy counts as failure, since its data may not all be written.
  if (std::fclose(*out) != 0) {
    ok = false;
  }
  std::error_code ec;
  // On failure only the partial copy goes, and src keeps its backup name, so a later clean-up pass
  // tries it again.
  if (!ok) {
    fs::remove(dst, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

// Whether anything, a dangling link included, is at `path`.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

// For "logs/gw.log" at 2006-01-02 15:04:05 UTC this gives "logs/gw-2006-01-02T15-04-05.000.log",
// the exact shape millOnce recognizes.
fs::path BackupName(const fs::path& path, SysClock::time_point t) {
  std::string name = path.stem().string();
  name += '-';
  name += formatStamp(t);
  name += path.extension().string();
  return path.parent_path() / name;
}

struct RotatingFile::Impl {
  explicit Impl(Options o) : opt(std::move(o)) {
    if (!opt.now) {
      opt.now = [] { return SysClock::now(); };
    }
    // The thread starts in the body, after every member has been constructed.
    mill = std::jthread([this](const std::stop_token& stop) { millLoop(stop); });
  }

  // The file is closed first. stop is requested under millMu so the thread cannot miss it between
  // checking its predicate and sleeping. Because the loop checks millPending before stopping, a
  // pending clean-up still runs before the join returns.
  ~Impl() {
    closeFile();
    {
      std::lock_guard lock(millMu);
      mill.request_stop();
    }
    millCV.notify_all();
    mill.join();
  }

  base::Status write(std::string_view line) {
    std::lock_guard lock(mu);
    const auto len = static_cast<std::int64_t>(line.size());
    // A line longer than maxBytes could never fit even an empty file, so it is refused instead of
    // forcing endless rotation.
    if (len > opt.maxBytes) {
      return base::Fail(
          fmt::format("write length {} exceeds maximum file size {}", len, opt.maxBytes));
    }
    if (file == nullptr) {
      if (auto st = openExistingOrNew(len); !st) {
        return st;
      }
    } else if (size + len > opt.maxBytes) {
      if (auto st = rotate(); !st) {
        return st;  // the next write tries to open the file again
      }
    }
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
      return base::Fail(fmt::format("write {}: {}", opt.path.string(), base::ErrnoText(errno)));
    }
    size += len;
    return {};
  }

  void closeFile() {
    std::lock_guard lock(mu);
    if (file != nullptr) {
      (void)std::fclose(file);
      file = nullptr;
    }
  }

  void waitIdle() {
    std::unique_lock lock(millMu);
    // Returns only when no request is queued and no pass is running.
    millCV.wait(lock, [&] { return !millPending && !millBusy; });
  }

  // Opens the file for the first write; the clean-up task runs once the
  // file (and any file it displaced) is in place.
  base::Status openExistingOrNew(std::int64_t len) {
    auto st = openCurrent(len);
    requestMill();
    return st;
  }

  base::Status openCurrent(std::int64_t len) {
    std::error_code ec;
    // A missing or unreadable file, or one where the first line would not fit (95 existing bytes
    // plus a 10-byte line against 100), is replaced by a new file. Otherwise the existing file is
    // continued and its size is counted.
    const auto existing = fs::file_size(opt.path, ec);
    if (ec || static_cast<std::int64_t>(existing) + len > opt.maxBytes) {
      return openNew();
    }
    if (!openFile(base::OpenMode::Append)) {
      // Appending failed (permissions, a folder in the way...): start afresh.
      return openNew();
    }
    size = static_cast<std::int64_t>(existing);
    return {};
  }

  // Moves any current file aside under a free time-stamped name and starts an
  // empty one. If the move fails, the old file stays in use: a file past its
  // limit beats a lost record.
  base::Status openNew() {
    std::error_code ec;
    if (opt.path.has_parent_path()) {
      (void)base::CreateDirs(opt.path.parent_path());  // a failure shows when opening
    }
    bool moved = true;
    // Whatever is in the way, a link too, is moved aside; links are then
    // never compressed or deleted by the clean-up.
    if (present(opt.path)) {
      moved = false;
      auto t = opt.now();
      // Tries up to 1000 stamps, 1 ms apart, and skips a name already taken by a plain or gzipped
      // backup. A failed rename stops the search; if no name is used, moved stays false and the
      // old file is appended to.
      for (int i = 0; i < 1000 && !moved; ++i, t += std::chrono::milliseconds(1)) {
        const fs::path target = BackupName(opt.path, t);
        fs::path gz = target;
        gz += kGzSuffix;
        if (present(target) || present(gz)) {
          continue;  // two rotations within one millisecond
        }
        fs::rename(opt.path, target, ec);
        if (ec) {
          break;
        }
        moved = true;
      }
    }
    // Truncate only after the old file has moved away. Append keeps the records of a file that
    // could not be moved.
    if (!openFile(moved ? base::OpenMode::Truncate : base::OpenMode::Append)) {
      return base::Fail(openError);
    }
    size = moved ? 0 : static_cast<std::int64_t>(fs::file_size(opt.path, ec));
    return {};
  }

  // Never through a link at the log's path; created owner-only.
  bool openFile(base::OpenMode mode) {
    auto opened = base::OpenPrivateFile(opt.path, mode);
    if (!opened) {
      // Kept so that openNew can report why the open failed.
      openError = opened.error().Message();
      return false;
    }
    file = *opened;
    // Unbuffered: each line reaches the file in one write, as it is logged.
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    return true;
  }

  // The old file is closed before openNew renames it. A clean-up is requested even when the reopen
  // fails.
  base::Status rotate() {
    (void)std::fclose(file);
    file = nullptr;
    auto st = openNew();
    requestMill();
    return st;
  }

  void requestMill() {
    {
      // The flag is set under millMu so the thread's predicate sees it. Several requests made
      // before the thread wakes merge into one pass.
      std::lock_guard lock(millMu);
      millPending = true;
    }
    millCV.notify_all();
  }

  // millOnce runs without millMu, so writers can queue another request meanwhile; that request
  // gets its own pass. The loop exits only when a stop is requested and nothing is pending.
  void millLoop(const std::stop_token& stop) {
    std::unique_lock lock(millMu);
    for (;;) {
      millCV.wait(lock, [&] { return millPending || stop.stop_requested(); });
      if (!millPending) {
        return;
      }
      millPending = false;
      millBusy = true;
      lock.unlock();
      millOnce();
      lock.lock();
      millBusy = false;
      millCV.notify_all();
    }
  }

  struct Backup {
    fs::path path;
    std::string name;
    SysClock::time_point stamp;
  };

  void millOnce() {
    const fs::path dir = opt.path.has_parent_path() ? opt.path.parent_path() : fs::path(".");
    const std::string prefix = opt.path.stem().string() + "-";
    const std::string ext = opt.path.extension().string();
    const std::string gzExt = ext + std::string(kGzSuffix);

    std::vector<Backup> files;
    std::error_code ec;
    // Scanning ends at the first directory error, and only the entries read before it are handled.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A link is never followed: not to compress another file into a
      // readable copy, nor to delete one.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
        continue;
      }
      std::string name = it->path().filename().string();
      if (!name.starts_with(prefix)) {
        continue;
      }
      // Strips ".log.gz" or ".log" after the prefix, and the remainder must be an exact stamp:
      // "gw-2006-01-02T15-04-05.000.log.gz" yields that stamp.
      std::string_view rest = std::string_view(name).substr(prefix.size());
      if (endsWith(rest, gzExt)) {
        rest.remove_suffix(gzExt.size());
      } else if (endsWith(rest, ext)) {
        rest.remove_suffix(ext.size());
      } else {
        continue;
      }
      if (auto stamp = parseStamp(rest)) {
        files.push_back({it->path(), std::move(name), *stamp});
      }
    }
    // Newest first. Equal stamps order by name descending, so "x.log.gz" comes before "x.log".
    std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
    });

    std::vector<Backup> keep;
    if (opt.maxBackups > 0) {
      // A file and its compressed form count once.
      std::set<std::string> preserved;
      for (auto& f : files) {
        std::string key = f.name;
        if (endsWith(key, kGzSuffix)) {
          key.resize(key.size() - kGzSuffix.size());
        }
        preserved.insert(key);
        if (static_cast<int>(preserved.size()) > opt.maxBackups) {
          fs::remove(f.path, ec);
        } else {
          keep.push_back(std::move(f));
        }
      }
      files = std::move(keep);
      keep.clear();
    }
    if (opt.maxAge.count() > 0) {
      // Backup stamps are compared with opt.now(), so an injected clock also decides age.
      const auto cutoff = opt.now() - opt.maxAge;
      for (auto& f : files) {
        if (f.stamp < cutoff) {
          fs::remove(f.path, ec);
        } else {
          keep.push_back(std::move(f));
        }
      }
      files = std::move(keep);
    }
    // Survivors without .gz are compressed. compressFile deletes each original on success and
    // overwrites any existing .gz of the same name.
    for (const auto& f : files) {
      if (!endsWith(f.name, kGzSuffix)) {
        fs::path dst = f.path;
        dst += kGzSuffix;
        compressFile(f.path, dst);
      }
    }
  }

  Options opt;
  // mu guards file, openError and size; millMu guards millPending and millBusy.
  std::mutex mu;
  std::FILE* file = nullptr;
  std::string openError;
  std::int64_t size = 0;

  std::mutex millMu;
  std::condition_variable_any millCV;
  bool millPending = false;
  bool millBusy = false;
  std::jthread mill;
};

RotatingFile::RotatingFile(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

RotatingFile::~RotatingFile() = default;

base::Status RotatingFile::Write(std::string_view line) {
  return impl_->write(line);
}

void RotatingFile::Close() {
  // Once the file is closed, the next Write reopens it through openExistingOrNew and queues a new
  // clean-up.
  impl_->closeFile();
  impl_->waitIdle();
}

}  // namespace haldrix::logging
