// The kernel floor of one scrape of the namespaces' path: the reads that
// corvane makes there with its default collectors (arp, conntrack, netclass,
// netdev, netstat, sockstat), with raw system calls and nothing else: no
// parsing beyond finding the next message or entry, no formatting.
//
// Discovery, at every run as at every scrape: the names under /run/netns,
// each opened, looked at (fstat) and asked its type (NS_GET_NSTYPE, since
// anything may sit there); /proc listed and every /proc/<pid>/ns/net
// stat'ed, the namespaces not seen yet opened and looked at again (the PID
// may have moved); the namespace of the calling thread left out. For each
// namespace with a member process, the cgroup file of the lowest PID read to
// its end (the owner labels come from it).
//
// Then for each namespace: setns into it; a NETLINK_ROUTE and a
// NETLINK_GENERIC socket made there and the files opened there
// (/proc/thread-self/net/{netstat,snmp,snmp6,sockstat,sockstat6} and
// /proc/sys/net/netfilter/nf_conntrack_count, which resolve by the calling
// thread's namespace); setns home. Then on the route socket the link dump and
// the neighbour dump; on the generic one, when a link is up, the ethtool
// family looked up and the link modes dump; every file read to its end; all
// of it closed.
//
// Run it in the service's own network namespace, seeing the same /proc and
// /run/netns:
//   build/bench/netns_floor --repeat 5 [--warmup 1]
// It prints one line of key=value pairs: the wall time of every run in
// nanoseconds, the CPU time (user + system) per run, and what one run saw.
// Single-threaded; needs CAP_SYS_ADMIN (setns) and CAP_SYS_PTRACE (other
// users' /proc/<pid>/ns/net).
#include <dirent.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "raw_netlink.h"

namespace {

using corvane::bench::BindNetlink;
using corvane::bench::CountOption;
using corvane::bench::DumpLinkModes;
using corvane::bench::kNetlinkReceiveBuffer;
using corvane::bench::MonotonicNs;
using corvane::bench::PrintRunTimes;
using corvane::bench::PrintWallNs;
using corvane::bench::ReceiveDump;
using corvane::bench::RunCounts;
using corvane::bench::RunTimes;
using corvane::bench::SendRequest;
using corvane::bench::TakeRunCount;
using corvane::bench::TimeRuns;

constexpr size_t kDirBuffer = 64 * 1024;
constexpr size_t kFileBuffer = 64 * 1024;

alignas(8) unsigned char gRecv[kNetlinkReceiveBuffer];
alignas(8) unsigned char gDir[kDirBuffer];
char gFile[kFileBuffer];

// The files read inside each namespace, as the service opens them.
constexpr const char* kFiles[] = {
    "/proc/thread-self/net/netstat",   "/proc/thread-self/net/snmp",
    "/proc/thread-self/net/snmp6",     "/proc/thread-self/net/sockstat",
    "/proc/thread-self/net/sockstat6", "/proc/sys/net/netfilter/nf_conntrack_count"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

struct Namespace {
  int fd = -1;
  pid_t pid = 0;  // the lowest member; 0 when only named
  bool named = false;
};

// What one run saw; the same in every run of a quiet host.
struct Counts {
  long namespaces = 0;
  long named = 0;
  long processes = 0;
  long cgroupFiles = 0;
  long links = 0;
  long neighbours = 0;
  long linkModes = 0;
  long procFiles = 0;
  long failures = 0;
};

// (device, inode) as one key: nsfs has one device.
uint64_t KeyOf(const struct stat& st) {
  return (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
}

// Calls onEntry(name) for every entry of the directory at `path` but . and ..
template <typename OnEntry>
bool ListDir(const char* path, OnEntry onEntry) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (;;) {
    const ssize_t n = getdents64(fd, gDir, sizeof gDir);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(gDir + off);
      off += d->d_reclen;
      if (d->d_name[0] == '.' &&
          (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0'))) {
        continue;
      }
      onEntry(d->d_name);
    }
  }
  close(fd);
  return true;
}

// Reads an open file to its end and closes it.
void ReadToEnd(int fd) {
  while (read(fd, gFile, sizeof gFile) > 0) {
  }
  close(fd);
}

class Floor {
 public:
  explicit Floor(int home) : home_(home) { found_.reserve(4096); }

  void Run(uint32_t seq, Counts& c) {
    Discover(c);
    for (const auto& [key, ns] : order_) ReadNamespace(*ns, seq += 4, c);
    for (auto& [key, ns] : found_) close(ns.fd);
    found_.clear();
    order_.clear();
  }

 private:
  void Discover(Counts& c) {
    struct stat own {};
    if (stat("/proc/thread-self/ns/net", &own) != 0) ++c.failures;
    const uint64_t ownKey = KeyOf(own);
    char path[512];
    ListDir("/run/netns", [&](const char* name) {
      std::snprintf(path, sizeof path, "/run/netns/%s", name);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      struct stat st {};
      if (fstat(fd, &st) != 0 || ioctl(fd, NS_GET_NSTYPE) != CLONE_NEWNET || KeyOf(st) == ownKey ||
          !found_.try_emplace(KeyOf(st), Namespace{fd, 0, true}).second) {
        close(fd);
        return;
      }
      ++c.named;
    });
    ListDir("/proc", [&](const char* name) {
      pid_t pid = 0;
      const char* end = name + std::strlen(name);
      if (std::from_chars(name, end, pid).ptr != end || pid <= 0) return;
      ++c.processes;
      std::snprintf(path, sizeof path, "/proc/%d/ns/net", pid);
      struct stat st {};
      if (stat(path, &st) != 0) return;
      const uint64_t key = KeyOf(st);
      if (key == ownKey) return;
      // /proc lists PIDs in ascending order: the first member seen is the lowest.
      if (auto it = found_.find(key); it != found_.end()) {
        if (it->second.pid == 0) it->second.pid = pid;
        return;
      }
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      struct stat again {};
      if (fstat(fd, &again) != 0 || KeyOf(again) != key) {
        close(fd);
        return;
      }
      found_.emplace(key, Namespace{fd, pid, false});
    });
    for (auto& [key, ns] : found_) {
      order_.emplace_back(key, &ns);
      if (ns.pid == 0) continue;
      std::snprintf(path, sizeof path, "/proc/%d/cgroup", ns.pid);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ++c.cgroupFiles;
      ReadToEnd(fd);
    }
    std::sort(order_.begin(), order_.end());
    c.namespaces = static_cast<long>(order_.size());
  }

  void ReadNamespace(const Namespace& ns, uint32_t seq, Counts& c) {
    if (setns(ns.fd, CLONE_NEWNET) != 0) {
      ++c.failures;
      return;
    }
    int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int generic = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    int files[kFileCount];
    for (size_t i = 0; i < kFileCount; ++i) files[i] = open(kFiles[i], O_RDONLY | O_CLOEXEC);
    if (setns(home_, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "netns_floor: cannot return to its own namespace\n");
      std::exit(1);
    }
    bool up = false;
    uint32_t portId = 0;
    if (route >= 0 && BindNetlink(route, &portId)) {
      ifinfomsg ifi{};
      if (!SendRequest(route, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, seq, portId, ifi) ||
          !ReceiveDump(route, gRecv, sizeof gRecv, [&](nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWLINK) return;
            ++c.links;
            up = up || (static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_flags & IFF_UP) != 0;
          })) {
        ++c.failures;
      }
      ndmsg ndm{};
      if (!SendRequest(route, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, seq + 1, portId, ndm) ||
          !ReceiveDump(route, gRecv, sizeof gRecv, [&](nlmsghdr* h) {
            if (h->nlmsg_type == RTM_NEWNEIGH) ++c.neighbours;
          })) {
        ++c.failures;
      }
    } else {
      ++c.failures;
    }
    if (generic >= 0 && BindNetlink(generic, &portId)) {
      if (up) {
        const long modes = DumpLinkModes(generic, portId, seq + 2, gRecv, sizeof gRecv);
        if (modes < 0) {
          ++c.failures;
        } else {
          c.linkModes += modes;
        }
      }
    } else {
      ++c.failures;
    }
    for (int fd : files) {
      if (fd < 0) continue;  // a namespace without conntrack or IPv6 lacks the file
      ++c.procFiles;
      ReadToEnd(fd);
    }
    if (route >= 0) close(route);
    if (generic >= 0) close(generic);
  }

  const int home_;
  std::unordered_map<uint64_t, Namespace> found_;
  std::vector<std::pair<uint64_t, Namespace*>> order_;  // by key: nsfs inode order
};

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--repeat N] [--warmup N]\n", argv0);
}

}  // namespace

int main(int argc, char** argv) {
  RunCounts counts{5, 1};
  for (int i = 1; i < argc; ++i) {
    if (TakeRunCount(argc, argv, i, counts) != CountOption::kTaken) {
      Usage(argv[0]);
      return 2;
    }
  }
  const long repeat = std::max(1L, counts.repeat);
  const long warmup = counts.warmup;
  // A descriptor per namespace while discovering; the service raises its
  // limit the same way.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    std::perror("netns_floor: open /proc/thread-self/ns/net");
    return 1;
  }

  Floor floor(home);
  uint32_t seq = static_cast<uint32_t>(MonotonicNs());
  for (long i = 0; i < warmup; ++i) {
    Counts ignored;
    floor.Run(seq += 100000, ignored);
  }
  Counts first;
  const RunTimes times = TimeRuns(repeat, [&](long i) {
    Counts c;
    floor.Run(seq += 100000, c);
    if (i == 0) first = c;
  });
  PrintRunTimes(times);
  std::printf(" namespaces=%ld named=%ld processes=%ld cgroup_files=%ld links=%ld neighbours=%ld",
              first.namespaces, first.named, first.processes, first.cgroupFiles, first.links,
              first.neighbours);
  std::printf(" link_modes=%ld proc_files=%ld failures=%ld", first.linkModes, first.procFiles,
              first.failures);
  PrintWallNs(times);
  return 0;
}
