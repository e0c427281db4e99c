/*
 * Turns the socket-activation environment into a checked count; the caller walks that many
 * descriptors from kListenFdsStart and tests each with IsListeningStreamSocket. The count can be
 * taken only once: the variables are gone afterwards, so a second call yields 0.
 */
#include "exporter/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace corvane::exporter {
namespace {

// Failures are named after the protocol's own function, sd_listen_fds(3).
constexpr const char* kFunction = "sd_listen_fds";

// A whole decimal number, as the protocol writes them; nothing else.
bool ParseNumber(const char* text, long long* out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Parsing stops at the first non-digit, so "3x" gives 3 but fails the end test. A minus sign
  // passes; callers reject negatives.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

util::Result<int> ReadDescriptorCount() {
  const char* pid = std::getenv("LISTEN_PID");
  if (pid == nullptr) return 0;
  long long value = 0;
  if (!ParseNumber(pid, &value) || value <= 0) return util::SystemError(EINVAL, kFunction);
  // Compared before LISTEN_FDS is read, so a malformed count meant for another process is no error
  // here.
  if (value != ::getpid()) return 0;
  const char* fds = std::getenv("LISTEN_FDS");
  if (fds == nullptr) return 0;
  // The upper bound keeps kListenFdsStart + n within int in the loops over the descriptors.
  if (!ParseNumber(fds, &value) || value <= 0 || value > INT_MAX - kListenFdsStart) {
    return util::SystemError(EINVAL, kFunction);
  }
  const int n = static_cast<int>(value);
  // A count of 2 covers descriptors 3 and 4; one that is not open fails the whole call.
  for (int fd = kListenFdsStart; fd < kListenFdsStart + n; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      return util::SystemError(errno, kFunction);
    }
  }
  return n;
}

}  // namespace

util::Result<int> HandedOverDescriptors() {
  auto n = ReadDescriptorCount();
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  return n;
}

bool IsListeningStreamSocket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
    return false;
  }
  // getsockopt overwrote length with the size it returned.
  length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value != 0;
}

}  // namespace corvane::exporter
