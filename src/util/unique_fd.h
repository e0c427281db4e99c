// UniqueFd: sole owner of one file descriptor, closed when the owner goes.
//
// Move-only; a moved-from or released owner holds -1 and closes nothing. It
// costs what the descriptor itself costs: no allocation, and no system call
// but the one close. Close failures are not reported; a caller that must see
// them (a log file whose last write may be lost) calls Release() and closes by
// hand.
//
// Thread-safety: like an int; one owner must not be changed by two threads at once.
#ifndef CORVANE_UTIL_UNIQUE_FD_H_
#define CORVANE_UTIL_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace corvane::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  ~UniqueFd() { Close(fd_); }

  // The descriptor, still owned; -1 when none is.
  int Get() const noexcept { return fd_; }

  // Whether a descriptor is owned.
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing: the caller closes what it gets.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor owned so far, if any (unless it is `fd` itself), and
  // takes ownership of `fd`.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old != fd) Close(old);
  }

 private:
  // One close and no retry: Linux releases the descriptor even when close
  // fails with EINTR, and by then the number may belong to a file that another
  // thread has just opened.
  static void Close(int fd) noexcept {
    if (fd >= 0) ::close(fd);
  }

  int fd_ = -1;
};

}  // namespace corvane::util

#endif  // CORVANE_UTIL_UNIQUE_FD_H_
