// How long the kernel's RTNL lock keeps a writer waiting: RTM_SETLINK requests
// (each sets the alias of one device, which takes RTNL and announces nothing),
// one at a time, each timed from its send to its acknowledgement, for a while.
// A reader that holds RTNL (an ethtool dump, sysfs speed and duplex reads)
// shows as the time writers wait behind it.
//
// Run it inside the network namespace under test, beside what loads it:
//   ip netns exec NS build/bench/rtnl_probe --device vb0a --seconds 10
// --gap-us N waits N microseconds between requests (200 by default), so that
// the probe holds the lock for a small share of the time. It prints one line
// of key=value pairs: the number of requests, the mean, the 50th, 90th, 99th
// and 99.9th percentile and the largest of their latencies, in microseconds.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"

namespace {

using corvane::bench::MonotonicNs;

// One RTM_SETLINK that sets the alias of device `index` to `alias`.
std::vector<unsigned char> SetAlias(int index, const std::string& alias, uint32_t seq) {
  const size_t attrLen = 4 + alias.size() + 1;
  const size_t len = NLMSG_LENGTH(sizeof(ifinfomsg)) + NLMSG_ALIGN(attrLen);
  std::vector<unsigned char> req(len, 0);
  auto* h = reinterpret_cast<nlmsghdr*>(req.data());
  h->nlmsg_len = static_cast<uint32_t>(len);
  h->nlmsg_type = RTM_SETLINK;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h->nlmsg_seq = seq;
  auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
  ifi->ifi_index = index;
  unsigned char* attr = req.data() + NLMSG_LENGTH(sizeof(ifinfomsg));
  const auto attrLen16 = static_cast<uint16_t>(attrLen);
  const uint16_t type = IFLA_IFALIAS;
  std::memcpy(attr, &attrLen16, 2);
  std::memcpy(attr + 2, &type, 2);
  std::memcpy(attr + 4, alias.c_str(), alias.size() + 1);
  return req;
}

double Percentile(std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p / 100 * sorted.size()));
  return static_cast<double>(sorted[at]) / 1e3;
}

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s --device NAME [--seconds N] [--gap-us N]\n", argv0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  double seconds = 10;
  long gapUs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--device") == 0) {
      device = argv[i + 1];
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--gap-us") == 0) {
      gapUs = std::atol(argv[i + 1]);
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  const int index = device.empty() ? 0 : static_cast<int>(if_nametoindex(device.c_str()));
  if (index == 0) {
    Usage(argv[0]);
    return 2;
  }
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("rtnl_probe: socket");
    return 1;
  }
  std::vector<int64_t> latencies;
  unsigned char reply[4096];
  const int64_t end = MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
  uint32_t seq = 1;
  while (MonotonicNs() < end) {
    const std::vector<unsigned char> req = SetAlias(index, seq % 2 == 0 ? "a" : "b", seq);
    const int64_t t0 = MonotonicNs();
    if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      std::perror("rtnl_probe: send");
      return 1;
    }
    for (;;) {
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        std::fprintf(stderr, "rtnl_probe: bad reply\n");
        return 1;
      }
      const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
      if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error != 0) {
        std::fprintf(stderr, "rtnl_probe: RTM_SETLINK: %s\n", std::strerror(-e->error));
        return 1;
      }
      break;
    }
    latencies.push_back(MonotonicNs() - t0);
    ++seq;
    if (gapUs > 0) usleep(static_cast<useconds_t>(gapUs));
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (const int64_t l : latencies) sum += static_cast<double>(l);
  const double mean = latencies.empty() ? 0 : sum / static_cast<double>(latencies.size()) / 1e3;
  std::printf(
      "requests=%zu mean_us=%.2f p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f\n",
      latencies.size(), mean, Percentile(latencies, 50), Percentile(latencies, 90),
      Percentile(latencies, 99), Percentile(latencies, 99.9),
      latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e3);
  return 0;
}
