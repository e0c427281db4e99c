// How long a link change waits for the kernel's RTNL lock: RTM_SETLINK
// requests that set a device's MTU, alternating between two values, one after
// the other for a given time, each timed from send to its acknowledgement.
// Every ioctl and netlink dump that a scrape makes under RTNL delays them; run
// it while the service scrapes, with and without a collector, to see what
// that collector costs other RTNL users.
//   ip netns exec NS build/bench/rtnl_probe --device DEV [--seconds 10]
// Prints one line of key=value pairs: the number of changes and the median,
// 99th percentile and largest latency in microseconds. Single-threaded.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"

namespace {

using corvane::bench::MonotonicNs;

struct SetMtu {
  nlmsghdr h;
  ifinfomsg i;
  nlattr a;
  uint32_t mtu;
};

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--device") == 0) device = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  const unsigned index = device.empty() ? 0 : if_nametoindex(device.c_str());
  if (index == 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: %s --device DEV [--seconds S]\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("netlink socket");
    return 1;
  }
  std::vector<double> latencies;
  const int64_t end = MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
  unsigned char reply[4096];
  for (uint32_t seq = 1; MonotonicNs() < end; ++seq) {
    SetMtu r{};
    r.h.nlmsg_len = sizeof r;
    r.h.nlmsg_type = RTM_SETLINK;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    r.h.nlmsg_seq = seq;
    r.i.ifi_family = AF_UNSPEC;
    r.i.ifi_index = static_cast<int>(index);
    r.a.nla_len = sizeof r.a + sizeof r.mtu;
    r.a.nla_type = IFLA_MTU;
    r.mtu = seq % 2 == 0 ? 1500 : 1400;
    const int64_t start = MonotonicNs();
    if (send(fd, &r, sizeof r, 0) != sizeof r) break;
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    latencies.push_back(static_cast<double>(MonotonicNs() - start) / 1000);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(int)) || h->nlmsg_type != NLMSG_ERROR ||
        *reinterpret_cast<const int*>(NLMSG_DATA(h)) != 0) {
      std::fprintf(stderr, "RTM_SETLINK refused\n");
      return 1;
    }
  }
  close(fd);
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies.empty() ? 0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  std::printf("changes=%zu median_us=%.1f p99_us=%.1f max_us=%.1f\n", latencies.size(), at(0.5),
              at(0.99), latencies.empty() ? 0 : latencies.back());
  return 0;
}
