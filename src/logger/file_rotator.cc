#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "util/error.h"

namespace corvane::logger {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return diff;
}

int64_t ToNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A modification time as nanoseconds since the epoch. A file may carry any
// time stamp; one beyond about 285 years from 1970 is clamped, since the
// nanosecond count would not fit.
int64_t MtimeNanos(const struct stat& st) {
  constexpr int64_t kMaxSeconds = 9'000'000'000;
  const int64_t secs = std::clamp<int64_t>(st.st_mtim.tv_sec, -kMaxSeconds, kMaxSeconds);
  return secs * kNanosPerSecond + st.st_mtim.tv_nsec;
}

// Creates each directory on the way to the parent of `path`; failures
// (EEXIST above all) are ignored, as a missing directory shows at the first
// write anyway.
void MakeParentDirs(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;  // "." or "/"
  const std::string dir = path.substr(0, slash);
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
    if (pos == std::string::npos) break;
  }
}

}  // namespace

FileRotator::FileRotator(std::string basePath, int64_t maxSize, std::chrono::nanoseconds maxAge,
                         Clock clock)
    : basePath_(std::move(basePath)),
      maxSize_(maxSize),
      maxAge_(maxAge),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {
  MakeParentDirs(basePath_);
}

FileRotator::~FileRotator() = default;

util::Result<size_t> FileRotator::Write(std::string_view bytes) {
  const int64_t now = ToNanos(clock_());
  if (auto opened = SetupCurrent(now); !opened) return opened.error();
  if (ShouldRotate(now)) {
    if (auto rotated = Rotate(now); !rotated) {
      rotateFailedAt_ = now;
      return rotated.error();
    }
    rotateFailedAt_.reset();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(current_.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::SystemError(n < 0 ? errno : EIO, "write " + basePath_);
    done += static_cast<size_t>(n);
  }
  size_ = SaturatingAdd(size_, static_cast<int64_t>(done));
  return done;
}

util::Result<void> FileRotator::Close() {
  if (!current_) return {};
  return CloseCurrent();
}

util::Result<void> FileRotator::SetupCurrent(int64_t now) {
  if (current_) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::SystemError(errno, "stat " + basePath_);
    return CreateCurrent(now);
  }
  // O_NONBLOCK only so that a FIFO without a reader fails to open instead of
  // hanging every logging thread; it is cleared again at once.
  util::UniqueFd fd(::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return util::SystemError(errno, "open " + basePath_);
  struct stat opened {};
  if (::fcntl(fd.Get(), F_SETFL, O_APPEND) != 0 || ::fstat(fd.Get(), &opened) != 0) {
    return util::SystemError(errno, "open " + basePath_);
  }
  current_ = std::move(fd);
  size_ = opened.st_size;
  startTime_ = MtimeNanos(opened);
  return {};
}

// A file this writer creates starts at size 0, also after a failed rotation
// left a stale count behind.
util::Result<void> FileRotator::CreateCurrent(int64_t now) {
  util::UniqueFd fd(::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return util::SystemError(errno, "open " + basePath_);
  current_ = std::move(fd);
  size_ = 0;
  startTime_ = now;
  return {};
}

bool FileRotator::ShouldRotate(int64_t now) const {
  if (rotateFailedAt_) {
    const int64_t sinceFailure = SaturatingSub(now, *rotateFailedAt_);
    if (sinceFailure >= 0 && sinceFailure < kRotateRetryDelay.count()) return false;
  }
  return size_ > maxSize_ || SaturatingSub(now, startTime_) > maxAge_.count();
}

util::Result<void> FileRotator::Rotate(int64_t now) {
  if (auto closed = CloseCurrent(); !closed) return closed;
  for (int i = kEepFiles - 1; i >= 1; --i) {
    const std::string from = Numbered(i);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;
    if (i == kEepFiles - 1) {
      if (std::remove(from.c_str()) != 0) return util::SystemError(errno, "remove " + from);
      continue;
    }
    const std::string to = Numbered(i + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return util::SystemError(errno, "rename " + from + " " + to);
    }
  }
  const std::string first = Numbered(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return util::SystemError(errno, "rename " + basePath_ + " " + first);
  }
  return CreateCurrent(now);
}

// Closed by hand, not by UniqueFd, because a failed close may mean lost log
// lines and is reported. The descriptor is given up even then: Linux has
// released it either way, and a closed file must never be written to.
util::Result<void> FileRotator::CloseCurrent() {
  const int fd = current_.Release();
  if (::close(fd) != 0) return util::SystemError(errno, "close " + basePath_);
  return {};
}

std::string FileRotator::Numbered(int i) const { return fmt::format("{}.{}", basePath_, i); }

}  // namespace corvane::logger
