/*
 * Creates a network namespace with the ip command and gives tests two ways into it. Commands run
 * there through the prefix that Exec builds, which Sh uses and Ip uses through Sh. Sockets are
 * made by a short-lived thread that enters the namespace, so the test's own threads stay where
 * they are. The constructor reports a failed creation as a test failure and does not throw.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "process.h"

namespace corvane::test {

NetNs::NetNs() {
  static std::atomic<int> counter{0};
  // The process id keeps test processes that run at the same time apart, and the counter the
  // objects within one process.
  name_ = "cvt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int status = 0;
  Run({"ip", "netns", "add", name_}, &status);
  EXPECT_EQ(status, 0) << "ip netns add " << name_;
  // A new namespace starts with its loopback down, and Connect needs 127.0.0.1.
  Ip("link set lo up");
}

NetNs::~NetNs() { Run({"ip", "netns", "del", name_}); }

std::string NetNs::Ip(const std::string& args) const { return Sh("ip " + args); }

std::string NetNs::Sh(const std::string& command, int* status) const {
  int st = 0;
  std::string out = Run(Exec({"sh", "-c", command}), &st);
  if (status != nullptr) {
    *status = st;
  } else {
    EXPECT_EQ(st, 0) << "in " << name_ << ": " << command;
  }
  return out;
}

std::vector<std::string> NetNs::Exec(std::vector<std::string> argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

int NetNs::Socket(int domain, int type) const {
  // A socket belongs to the namespace of the thread that creates it.
  int fd = -1;
  // setns moves only the calling thread, so the switch ends with this one. The socket keeps its
  // namespace afterwards and can be used from any thread.
  std::thread t([&] {
    const int nsfd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      if (nsfd >= 0) close(nsfd);
      return;
    }
    close(nsfd);
    fd = socket(domain, type | SOCK_CLOEXEC, 0);
  });
  // The join must come before `fd` is read, since the thread writes it by reference.
  t.join();
  return fd;
}

int NetNs::Connect(int port, const std::string& source) const {
  const int fd = Socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // from.sin_port stays 0, so the kernel picks a free port on the given address.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvane::test
