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
                         Clock clock, Writer* standardError)
    : basePath_(std::move(basePath)),
      maxSize_(maxSize),
      maxAge_(maxAge),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      standardError_(standardError) {
  MakeParentDirs(basePath_);
}

FileRotator::~FileRotator() = default;

util::Result<size_t> FileRotator::Write(std::string_view bytes) {
  const int64_t now = ToNanos(clock_());
  util::Result<size_t> written = Append(bytes, now);
  if (written) {
    if (lostLines_) EndLostRun();
    return written;
  }
  if (standardError_ == nullptr || !faultsComeInRuns_) return written;
  return Divert(bytes, written.error());
}

util::Result<void> FileRotator::Reopen() {
  const int64_t now = ToNanos(clock_());
  faultsComeInRuns_ = true;
  if (current_ && OpenFileIsBase()) return {};
  util::Result<Opened> opened = OpenBase(now);
  if (!opened) {
    Retire();
    if (!lostLines_) StartLostRun(opened.error());
    return opened.error();
  }
  Adopt(std::move(*opened), now);
  if (lostLines_) EndLostRun();
  return {};
}

util::Result<void> FileRotator::Close() {
  if (!current_) return {};
  return CloseCurrent();
}

util::Result<size_t> FileRotator::Append(std::string_view bytes, int64_t now) {
  if (auto ready = Ready(now); !ready) return ready.error();
  if (ShouldRotate(now)) {
    const util::Result<void> rotated = Rotate(now);
    // B was renamed and no new B took its place: the line has no file.
    if (!current_) return rotated.error();
    NoteRotation(rotated);
  }
  return WriteAll(bytes);
}

util::Result<void> FileRotator::Ready(int64_t now) {
  if (current_ && LinkCheckDue(now)) {
    linkCheckedAt_ = now;
    struct stat st {};
    if (::fstat(current_.Get(), &st) == 0 && st.st_nlink == 0) Retire();
  }
  if (current_) return {};
  util::Result<Opened> opened = OpenBase(now);
  if (!opened) return opened.error();
  Adopt(std::move(*opened), now);
  return {};
}

// A clock that went back counts as due, so that the check is never put off.
bool FileRotator::LinkCheckDue(int64_t now) const {
  const int64_t since = SaturatingSub(now, linkCheckedAt_);
  return since < 0 || since >= kLinkCheckInterval.count();
}

bool FileRotator::ShouldRotate(int64_t now) const {
  return size_ > maxSize_ || SaturatingSub(now, startTime_) > maxAge_.count();
}

// The active file stays open through the renames, so that a step that fails
// leaves it the active file, writable still where the directory refuses every
// change (a read-only mount, an append-only directory).
util::Result<void> FileRotator::Rotate(int64_t now) {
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
  util::Result<Opened> fresh = Create(now);
  if (!fresh) {
    Retire();  // it is B.1 now, and must take no more lines
    return fresh.error();
  }
  Adopt(std::move(*fresh), now);
  return {};
}

// Every write that finds the file due tries again, so a directory that refuses
// renames costs a few failing system calls per line (no more than five: the
// examinations of B.4 to B.1 and one rename), and one report.
void FileRotator::NoteRotation(const util::Result<void>& rotated) {
  if (!rotated) {
    if (!failedRotations_) {
      Report(FailedWriteReport(rotated.error().Text()));
      failedRotations_ = 0;
    }
    ++*failedRotations_;
    return;
  }
  if (failedRotations_) {
    Report(fmt::format("Rotated log file {} again, after {} failed attempts\n", basePath_,
                       *failedRotations_));
    failedRotations_.reset();
  }
}

util::Result<size_t> FileRotator::WriteAll(std::string_view bytes) {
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

util::Result<FileRotator::Opened> FileRotator::OpenBase(int64_t now) const {
  util::Result<Opened> opened = OpenOrCreate(now);
  if (opened || !util::IsNotExist(opened.error())) return opened;
  MakeParentDirs(basePath_);
  return OpenOrCreate(now);
}

util::Result<FileRotator::Opened> FileRotator::OpenOrCreate(int64_t now) const {
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::SystemError(errno, "stat " + basePath_);
    return Create(now);
  }
  // O_NONBLOCK only so that a FIFO without a reader fails to open instead of
  // hanging every logging thread; it is cleared again at once.
  util::UniqueFd fd(::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return util::SystemError(errno, "open " + basePath_);
  struct stat opened {};
  if (::fcntl(fd.Get(), F_SETFL, O_APPEND) != 0 || ::fstat(fd.Get(), &opened) != 0) {
    return util::SystemError(errno, "open " + basePath_);
  }
  return Opened{std::move(fd), opened.st_size, MtimeNanos(opened)};
}

// A file this writer creates starts at size 0, also after a failed rotation
// left a stale count behind.
util::Result<FileRotator::Opened> FileRotator::Create(int64_t now) const {
  util::UniqueFd fd(::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return util::SystemError(errno, "open " + basePath_);
  return Opened{std::move(fd), 0, now};
}

void FileRotator::Adopt(Opened opened, int64_t now) {
  Retire();
  current_ = std::move(opened.fd);
  size_ = opened.size;
  startTime_ = opened.startTime;
  linkCheckedAt_ = now;
  faultsComeInRuns_ = true;
}

bool FileRotator::OpenFileIsBase() const {
  struct stat named {};
  struct stat open {};
  return ::stat(basePath_.c_str(), &named) == 0 && ::fstat(current_.Get(), &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

void FileRotator::Retire() {
  if (!current_) return;
  if (auto closed = CloseCurrent(); !closed) Report(FailedWriteReport(closed.error().Text()));
}

util::Result<size_t> FileRotator::Divert(std::string_view bytes, const util::Error& why) {
  if (!lostLines_) StartLostRun(why);
  ++*lostLines_;
  return standardError_->Write(bytes);
}

void FileRotator::StartLostRun(const util::Error& why) {
  Report(FailedWriteReport(why.Text()));
  lostLines_ = 0;
}

void FileRotator::EndLostRun() {
  Report(fmt::format("Writing to log file {} again, after {} lines on standard error\n", basePath_,
                     *lostLines_));
  lostLines_.reset();
}

void FileRotator::Report(std::string_view text) const {
  if (standardError_ != nullptr) (void)standardError_->Write(text);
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
