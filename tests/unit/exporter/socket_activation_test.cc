#include "exporter/socket_activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace corvane::exporter {
namespace {

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

util::UniqueFd ListeningSocket() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.Get(), 1), 0);
  return fd;
}

// The protocol's descriptors start at 3: the test puts a listening socket
// there for the cases that hand one over, and puts back what was there.
TEST(SocketActivation, CountsOnlyDescriptorsMeantForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    std::optional<std::string> pid, fds;
    int want;  // -1: fails with EINVAL
  };
  const std::vector<Case> cases = {
      {std::nullopt, "1", 0}, {other, "1", 0},  {self, std::nullopt, 0}, {self, "1", 1},
      {self, "0", -1},        {self, "-1", -1}, {self, "1x", -1},        {self, "", -1},
      {"x", "1", -1},         {"0", "1", -1},
  };
  const util::UniqueFd saved(::fcntl(kListenFdsStart, F_DUPFD_CLOEXEC, 10));
  const util::UniqueFd socket = ListeningSocket();
  ASSERT_EQ(::dup2(socket.Get(), kListenFdsStart), kListenFdsStart);
  for (const Case& c : cases) {
    SetOrUnset("LISTEN_PID", c.pid);
    SetOrUnset("LISTEN_FDS", c.fds);
    ::setenv("LISTEN_FDNAMES", "web", 1);
    const std::string name = c.pid.value_or("-") + "/" + c.fds.value_or("-");
    const auto n = HandedOverDescriptors();
    if (c.want < 0) {
      ASSERT_FALSE(n) << name;
      EXPECT_EQ(n.error().Text(), "sd_listen_fds: invalid argument") << name;
    } else {
      ASSERT_TRUE(n) << name;
      EXPECT_EQ(*n, c.want) << name;
    }
    for (const char* var : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      EXPECT_EQ(std::getenv(var), nullptr) << var << " stays after " << name;
    }
  }
  EXPECT_TRUE(::fcntl(kListenFdsStart, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(IsListeningStreamSocket(kListenFdsStart));
  if (saved) {
    ::dup2(saved.Get(), kListenFdsStart);
  } else {
    ::close(kListenFdsStart);
  }
}

TEST(SocketActivation, OnlyAListeningStreamSocketQualifies) {
  const util::UniqueFd listening = ListeningSocket();
  EXPECT_TRUE(IsListeningStreamSocket(listening.Get()));
  const util::UniqueFd unbound(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(IsListeningStreamSocket(unbound.Get()));
  const util::UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_FALSE(IsListeningStreamSocket(datagram.Get()));
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const util::UniqueFd readEnd(pipe[0]), writeEnd(pipe[1]);
  EXPECT_FALSE(IsListeningStreamSocket(readEnd.Get()));
  EXPECT_FALSE(IsListeningStreamSocket(-1));
}

}  // namespace
}  // namespace corvane::exporter
