// The kernel floors of the sockets collector, with raw system calls and
// nothing else, so that a scrape's cost can be set against them:
//   --source dumps  the collector's four inet_diag dumps (TCP and UDP, IPv4 and
//                   IPv6, UDP with the memory counters) over one
//                   NETLINK_SOCK_DIAG socket per run, each datagram walked
//                   only to find the next message and its socket's state;
//   --source proc   /proc/net/tcp and /proc/net/tcp6 read and parsed for the
//                   same TCP counts (sockets by state, the queues of the
//                   sockets not listening, the queue of each listener): the
//                   way without sock_diag.
// Run it inside the namespace under test:
//   ip netns exec NS build/bench/sockets_floor --source dumps --repeat 10
// It prints one line of key=value pairs: the wall time of every run in
// nanoseconds, the CPU time (user + system, and system alone) per run, and
// what one run saw.
// Single-threaded.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.h"

namespace {

using corvane::bench::CountOption;
using corvane::bench::MonotonicNs;
using corvane::bench::ProcessCpuNs;
using corvane::bench::RunCounts;
using corvane::bench::TakeRunCount;

// Large enough that the kernel packs a dump into as few datagrams as it will.
constexpr size_t kRecvBuffer = 64 * 1024;
alignas(8) unsigned char gRecv[kRecvBuffer];
char gProc[kRecvBuffer];

// What one run saw.
struct Counts {
  std::array<long, 16> tcpStates{};
  long tcp = 0;
  long udp = 0;
  long listeners = 0;  // distinct listening addresses and ports (proc only)
  unsigned long long receiveQueued = 0;
  unsigned long long transmitQueued = 0;
  long datagrams = 0;
  long failures = 0;
};

bool Dump(int fd, uint8_t family, uint8_t protocol, uint32_t seq, Counts& c) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = protocol;
  req.r.idiag_states = 0x1ffe;
  if (protocol == IPPROTO_UDP) req.r.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  for (;;) {
    const ssize_t n = recv(fd, gRecv, sizeof gRecv, 0);
    if (n < 0) return false;
    ++c.datagrams;
    for (size_t pos = 0; pos + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      nlmsghdr h;
      std::memcpy(&h, gRecv + pos, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > static_cast<size_t>(n) - pos) return false;
      if (h.nlmsg_type == NLMSG_DONE) return true;
      if (h.nlmsg_type == NLMSG_ERROR) return false;
      if (protocol == IPPROTO_TCP) {
        ++c.tcp;
        ++c.tcpStates[gRecv[pos + sizeof h + 1] & 15];
      } else {
        ++c.udp;
      }
      pos += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

void DumpRun(uint32_t seq, Counts& c) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    ++c.failures;
    return;
  }
  const struct {
    uint8_t family;
    uint8_t protocol;
  } dumps[] = {{AF_INET, IPPROTO_TCP},
               {AF_INET6, IPPROTO_TCP},
               {AF_INET, IPPROTO_UDP},
               {AF_INET6, IPPROTO_UDP}};
  for (const auto& d : dumps) {
    if (!Dump(fd, d.family, d.protocol, seq++, c)) ++c.failures;
  }
  close(fd);
}

unsigned long Hex(std::string_view s) {
  unsigned long v = 0;
  for (char ch : s) {
    v = v * 16 + static_cast<unsigned long>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
  }
  return v;
}

// One line of /proc/net/tcp{,6}: "sl local rem st tx_queue:rx_queue ...".
void TakeProcLine(std::string_view line, Counts& c,
                  std::unordered_map<std::string, unsigned long>& listenQueues) {
  std::array<std::string_view, 5> fields;
  size_t n = 0;
  for (size_t pos = 0; pos < line.size() && n < fields.size();) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) fields[n++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (n < fields.size()) {
    ++c.failures;
    return;
  }
  const unsigned long state = Hex(fields[3]);
  const size_t colon = fields[4].find(':');
  const unsigned long tx = Hex(fields[4].substr(0, colon));
  const unsigned long rx = Hex(fields[4].substr(colon + 1));
  ++c.tcp;
  ++c.tcpStates[state & 15];
  if (state == 10) {
    listenQueues[std::string(fields[1])] += rx;
  } else {
    c.receiveQueued += rx;
    c.transmitQueued += tx;
  }
}

void ReadProc(const char* path, Counts& c,
              std::unordered_map<std::string, unsigned long>& listenQueues) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ++c.failures;
    return;
  }
  std::string carry;
  bool header = true;
  for (;;) {
    const ssize_t n = read(fd, gProc, sizeof gProc);
    if (n <= 0) break;
    std::string_view chunk(gProc, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      std::string_view line = chunk.substr(0, nl);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      if (!header) TakeProcLine(line, c, listenQueues);
      header = false;
      carry.clear();
      chunk.remove_prefix(nl + 1);
    }
    carry.append(chunk);
  }
  close(fd);
}

void ProcRun(Counts& c) {
  std::unordered_map<std::string, unsigned long> listenQueues;
  ReadProc("/proc/net/tcp", c, listenQueues);
  ReadProc("/proc/net/tcp6", c, listenQueues);
  c.listeners = static_cast<long>(listenQueues.size());
}

int64_t SystemCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (int64_t{ru.ru_stime.tv_sec} * 1000000 + ru.ru_stime.tv_usec) * 1000;
}

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--source dumps|proc] [--repeat N] [--warmup N]\n", argv0);
}

}  // namespace

int main(int argc, char** argv) {
  RunCounts counts{10, 1};
  bool proc = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--source") == 0 && i + 1 < argc) {
      const std::string_view source = argv[++i];
      if (source != "dumps" && source != "proc") {
        Usage(argv[0]);
        return 2;
      }
      proc = source == "proc";
    } else if (TakeRunCount(argc, argv, i, counts) != CountOption::kTaken) {
      Usage(argv[0]);
      return 2;
    }
  }
  const long repeat = std::max(1L, counts.repeat);
  const long warmup = counts.warmup;

  uint32_t seq = static_cast<uint32_t>(MonotonicNs());
  const auto once = [&](Counts& c) {
    if (proc) {
      ProcRun(c);
    } else {
      DumpRun(seq, c);
      seq += 4;
    }
  };
  for (long i = 0; i < warmup; ++i) {
    Counts ignored;
    once(ignored);
  }
  std::vector<int64_t> wall(static_cast<size_t>(repeat));
  Counts first;
  const int64_t cpu0 = ProcessCpuNs();
  const int64_t sys0 = SystemCpuNs();
  for (long i = 0; i < repeat; ++i) {
    Counts c;
    const int64_t t0 = MonotonicNs();
    once(c);
    wall[static_cast<size_t>(i)] = MonotonicNs() - t0;
    if (i == 0) first = c;
  }
  const int64_t cpu = ProcessCpuNs() - cpu0;
  const int64_t sys = SystemCpuNs() - sys0;

  std::vector<int64_t> sorted = wall;
  std::sort(sorted.begin(), sorted.end());
  std::printf("runs=%ld median_ns=%lld cpu_ns_per_run=%lld system_ns_per_run=%lld", repeat,
              static_cast<long long>(sorted[sorted.size() / 2]),
              static_cast<long long>(cpu / repeat), static_cast<long long>(sys / repeat));
  std::printf(" tcp=%ld established=%ld time_wait=%ld listen=%ld udp=%ld datagrams=%ld", first.tcp,
              first.tcpStates[1], first.tcpStates[6], first.tcpStates[10], first.udp,
              first.datagrams);
  std::printf(" failures=%ld wall_ns=", first.failures);
  for (size_t i = 0; i < wall.size(); ++i) {
    std::printf("%s%lld", i == 0 ? "" : ",", static_cast<long long>(wall[i]));
  }
  std::printf("\n");
  return first.failures == 0 ? 0 : 1;
}
