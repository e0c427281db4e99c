// The kernel floor of one scrape: the same kernel reads that corvane's
// collectors make, in their order, with raw system calls and nothing else (no
// parsing beyond finding the next message, no formatting, no allocation in the
// loop). What a scrape costs above this is corvane's own cost.
//
// --netclass says how the class attributes are read:
//   sysfs  every regular file of every device under /sys/class/net, with its
//          directory listing (the design's reader; the default), and then the
//          link dump of the statistics
//   files  the link dump (its names kept), one ethtool link modes dump (the
//          family resolved first, as each scrape does), and per device its
//          ifindex and the three files no dump carries
//   kept   the link dump, the ethtool dump and one read, without waiting, of
//          a socket joined to the kernel's link announcements: what a scrape
//          of the netlink source reads in a quiet namespace
//
// Run it inside the network namespace under test, so that it sees that
// namespace's links and its own /sys:
//   ip netns exec NS build/bench/kernel_floor --repeat 20 [--netclass kept]
// It prints one line of key=value pairs: the wall time of every run in
// nanoseconds, the CPU time (user + system) per run, and what one run read.
// Single-threaded.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
#include "raw_netlink.h"

namespace {

using corvane::bench::CountOption;
using corvane::bench::DumpLinkModes;
using corvane::bench::FindAttr;
using corvane::bench::kNetlinkReceiveBuffer;
using corvane::bench::MonotonicNs;
using corvane::bench::OpenNetlink;
using corvane::bench::PrintRunTimes;
using corvane::bench::PrintWallNs;
using corvane::bench::ReceiveDump;
using corvane::bench::RunCounts;
using corvane::bench::RunTimes;
using corvane::bench::SendRequest;
using corvane::bench::TakeRunCount;
using corvane::bench::TimeRuns;

constexpr size_t kDirBuffer = 32 * 1024;
constexpr size_t kAttrRead = 128;
constexpr size_t kProcBuffer = 64 * 1024;

alignas(8) unsigned char gRecv[kNetlinkReceiveBuffer];
alignas(8) unsigned char gDevDir[kDirBuffer];
alignas(8) unsigned char gNetDir[kDirBuffer];
char gAttr[kAttrRead];
char gProc[kProcBuffer];

enum class NetClass { kSysfs, kFiles, kKept };

// What one run saw; the same in every run of a quiet namespace.
struct Counts {
  long linkModes = 0;
  long links = 0;
  long neighbours = 0;
  long lookups = 0;
  long devices = 0;
  long attributeFiles = 0;
  long procFiles = 0;
  long failures = 0;
};

int OpenRtnl(uint32_t* portId) { return OpenNetlink(NETLINK_ROUTE, portId); }

// The neighbour dump and one link look-up per distinct interface index of
// its IPv4 entries, on one socket.
void ArpReads(uint32_t seq, Counts& c, std::vector<int>& seen) {
  uint32_t portId = 0;
  const int fd = OpenRtnl(&portId);
  if (fd < 0) {
    ++c.failures;
    return;
  }
  seen.clear();
  ndmsg ndm{};
  if (!SendRequest(fd, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, seq, portId, ndm) ||
      !ReceiveDump(fd, gRecv, sizeof gRecv, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWNEIGH) return;
        const auto* m = static_cast<const ndmsg*>(NLMSG_DATA(h));
        if (m->ndm_family != AF_INET) return;
        ++c.neighbours;
        if (std::find(seen.begin(), seen.end(), m->ndm_ifindex) == seen.end()) {
          seen.push_back(m->ndm_ifindex);
        }
      })) {
    ++c.failures;
  }
  for (const int index : seen) {
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    ++c.lookups;
    if (!SendRequest(fd, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP_FILTERED, ++seq, portId, ifi) ||
        !ReceiveDump(fd, gRecv, sizeof gRecv, [](nlmsghdr*) {})) {
      ++c.failures;
    }
  }
  close(fd);
}

// Opens, reads to its end and closes one /proc file.
void ReadWhole(const char* path, Counts& c) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ++c.failures;  // a missing conntrack or IPv6 file is no fault of the run
    return;
  }
  ++c.procFiles;
  while (read(fd, gProc, sizeof gProc) > 0) {
  }
  close(fd);
}

// The proc root examination that the conntrack and socket collectors make.
void ExamineProc(Counts& c) {
  struct stat st {};
  struct statfs sfs {};
  if (stat("/proc", &st) != 0 || statfs("/proc", &sfs) != 0) ++c.failures;
}

void ConntrackReads(Counts& c) {
  ReadWhole("/proc/sys/net/netfilter/nf_conntrack_count", c);
  ReadWhole("/proc/sys/net/netfilter/nf_conntrack_max", c);
  ExamineProc(c);
  ReadWhole("/proc/net/stat/nf_conntrack", c);
}

// Calls onEntry(name, type) for every entry of an open directory but . and ..
template <typename OnEntry>
void ListDir(int dirFd, unsigned char* buf, OnEntry onEntry) {
  for (;;) {
    const ssize_t n = getdents64(dirFd, buf, kDirBuffer);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] == '.' &&
          (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0'))) {
        continue;
      }
      onEntry(d->d_name, d->d_type);
    }
  }
}

// Every device under /sys/class/net: its directory listing, then one open,
// one 128-byte read and one close per regular file.
void NetClassReads(Counts& c) {
  const int netFd = open("/sys/class/net", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (netFd < 0) {
    ++c.failures;
    return;
  }
  ListDir(netFd, gNetDir, [&](const char* device, unsigned char type) {
    if (type == DT_REG) return;
    ++c.devices;
    const int devFd = openat(netFd, device, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (devFd < 0) {
      ++c.failures;
      return;
    }
    ListDir(devFd, gDevDir, [&](const char* file, unsigned char fileType) {
      if (fileType != DT_REG) return;
      ++c.attributeFiles;
      const int fd = openat(devFd, file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;  // write-only attributes and the like
      if (read(fd, gAttr, sizeof gAttr) < 0) {
        // speed and duplex of a link that is down, phys_port_id, ...: ignorable
      }
      close(fd);
    });
    close(devFd);
  });
  close(netFd);
}

// The ethtool link modes dump, its family resolved first, on one socket.
void LinkModesReads(uint32_t seq, Counts& c) {
  uint32_t portId = 0;
  const int fd = OpenNetlink(NETLINK_GENERIC, &portId);
  if (fd < 0) {
    ++c.failures;
    return;
  }
  const long messages = DumpLinkModes(fd, portId, seq, gRecv, sizeof gRecv);
  if (messages < 0) {
    ++c.failures;
  } else {
    c.linkModes += messages;
  }
  close(fd);
}

// Opens, reads 128 bytes of and closes <device>/<file> under /sys/class/net.
void ReadDeviceFile(int netFd, const std::string& device, const char* file, Counts& c) {
  const std::string path = device + "/" + file;
  const int fd = openat(netFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  ++c.attributeFiles;
  if (fd < 0) return;
  if (read(fd, gAttr, sizeof gAttr) < 0) {
  }
  close(fd);
}

// The announcements of link changes, read without waiting: the socket is
// opened once, as the service keeps it.
void AnnouncementReads(Counts& c) {
  static int fd = -1;
  if (fd < 0) {
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    const int group = RTNLGRP_LINK;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      ++c.failures;
      return;
    }
  }
  while (recv(fd, gRecv, sizeof gRecv, MSG_DONTWAIT) > 0) {
  }
}

// The link dump, keeping the names when asked.
void LinkDump(uint32_t seq, Counts& c, std::vector<std::string>* names) {
  uint32_t portId = 0;
  const int fd = OpenRtnl(&portId);
  if (fd < 0) {
    ++c.failures;
    return;
  }
  ifinfomsg ifi{};
  if (!SendRequest(fd, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, seq, portId, ifi) ||
      !ReceiveDump(fd, gRecv, sizeof gRecv, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        ++c.links;
        if (names == nullptr) return;
        const auto* p = static_cast<const unsigned char*>(NLMSG_DATA(h)) + sizeof(ifinfomsg);
        uint16_t len = 0;
        const unsigned char* name = FindAttr(
            p, reinterpret_cast<const unsigned char*>(h) + h->nlmsg_len, IFLA_IFNAME, &len);
        if (name != nullptr && len > 0) {
          names->emplace_back(reinterpret_cast<const char*>(name),
                              strnlen(reinterpret_cast<const char*>(name), len));
        }
      })) {
    ++c.failures;
  }
  close(fd);
}

// The class attributes from the dumps, and the sysfs-only files as `how` says.
void NetlinkClassReads(NetClass how, uint32_t seq, Counts& c, std::vector<std::string>& names) {
  names.clear();
  LinkDump(seq, c, how == NetClass::kFiles ? &names : nullptr);
  LinkModesReads(seq + 10, c);
  if (how == NetClass::kKept) {
    AnnouncementReads(c);
    return;
  }
  const int netFd = open("/sys/class/net", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (netFd < 0) {
    ++c.failures;
    return;
  }
  for (const std::string& device : names) {
    ++c.devices;
    for (const char* file : {"ifindex", "addr_assign_type", "dev_id", "name_assign_type"}) {
      ReadDeviceFile(netFd, device, file, c);
    }
  }
  close(netFd);
}

void NetDevReads(uint32_t seq, Counts& c) { LinkDump(seq, c, nullptr); }

void NetStatReads(Counts& c) {
  ReadWhole("/proc/net/netstat", c);
  ReadWhole("/proc/net/snmp", c);
  ReadWhole("/proc/net/snmp6", c);
}

void SockStatReads(Counts& c) {
  ExamineProc(c);
  ReadWhole("/proc/net/sockstat", c);
  ReadWhole("/proc/net/sockstat6", c);
}

// One scrape's reads, in the order the collectors are registered; the
// netlink source's link dump is the one the statistics use too.
void OneRun(NetClass how, uint32_t seq, Counts& c, std::vector<int>& seen,
            std::vector<std::string>& names) {
  ArpReads(seq, c, seen);
  ConntrackReads(c);
  if (how == NetClass::kSysfs) {
    NetClassReads(c);
    NetDevReads(seq + 1000000, c);
  } else {
    NetlinkClassReads(how, seq + 1000000, c, names);
  }
  NetStatReads(c);
  SockStatReads(c);
}

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--repeat N] [--warmup N] [--netclass sysfs|files|kept]\n",
               argv0);
}

}  // namespace

int main(int argc, char** argv) {
  RunCounts counts{20, 2};
  NetClass how = NetClass::kSysfs;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--netclass") == 0 && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "sysfs") {
        how = NetClass::kSysfs;
      } else if (v == "files") {
        how = NetClass::kFiles;
      } else if (v == "kept") {
        how = NetClass::kKept;
      } else {
        Usage(argv[0]);
        return 2;
      }
    } else if (TakeRunCount(argc, argv, i, counts) != CountOption::kTaken) {
      Usage(argv[0]);
      return 2;
    }
  }
  const long repeat = std::max(1L, counts.repeat);
  const long warmup = counts.warmup;

  std::vector<int> seen;
  seen.reserve(4096);
  std::vector<std::string> names;
  names.reserve(4096);
  uint32_t seq = static_cast<uint32_t>(MonotonicNs());
  for (long i = 0; i < warmup; ++i) {
    Counts ignored;
    OneRun(how, seq += 2, ignored, seen, names);
  }

  Counts first;
  const RunTimes times = TimeRuns(repeat, [&](long i) {
    Counts c;
    OneRun(how, seq += 2, c, seen, names);
    if (i == 0) first = c;
  });
  PrintRunTimes(times);
  std::printf(" links=%ld devices=%ld attribute_files=%ld neighbours_v4=%ld lookups=%ld",
              first.links, first.devices, first.attributeFiles, first.neighbours, first.lookups);
  std::printf(" link_modes=%ld proc_files=%ld failures=%ld", first.linkModes, first.procFiles,
              first.failures);
  PrintWallNs(times);
  return 0;
}
