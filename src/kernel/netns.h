// Network namespaces: finding every one on the host, and opening what a
// scrape reads inside one.
//
// DiscoverNetns lists the named namespaces under /run/netns and the
// namespace of every process under /proc/*/ns/net, one entry per namespace
// (by device and inode), each held by an nsfs descriptor opened from the
// path it was found at and checked to be that namespace, so that a PID
// reused by another process cannot mislead. A namespace with several names
// takes the first in byte order; its owner process is the member with the
// lowest PID. Entries come in inode order. A process or name that vanishes
// while it is looked at is passed over. A name that cannot be opened (no
// right to) is counted as unreadable; so is, apart, a process whose namespace
// cannot be looked at, since which namespace it is in cannot be known (most
// are in the service's own).
//
// NetnsOpener is the one thread that enters other namespaces. For each
// namespace asked it calls setns(fd, CLONE_NEWNET), opens the netlink
// sockets and the files a scrape reads there (sockets stay bound to the
// namespace they were made in; /proc/thread-self/net/ and
// /proc/sys/net/netfilter/ resolve by the opener's namespace), and goes back
// to its own namespace before anything else. No other thread ever enters a
// namespace; the descriptors it hands back are read on the caller's thread.
//
// Thread-safety: DiscoverNetns reads files only. NetnsOpener::Open may be
// called from any thread; calls are served one after the other.
#ifndef CORVANE_KERNEL_NETNS_H_
#define CORVANE_KERNEL_NETNS_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::kernel {

struct NetnsEntry {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;   // under /run/netns; empty when it has none
  pid_t pid = 0;      // the member with the lowest PID; 0 when none was found
  util::UniqueFd fd;  // nsfs, O_RDONLY
};

struct NetnsDiscovery {
  std::vector<NetnsEntry> namespaces;  // by inode
  size_t unreadable = 0;               // names under /run/netns that could not be opened
  size_t hiddenProcesses = 0;          // processes whose namespace could not be looked at
};

// The namespaces below `runNetns` and `procRoot`; the namespace of the
// calling thread (`own`, from /proc/thread-self/ns/net) is left out.
NetnsDiscovery DiscoverNetns(const std::string& procRoot = "/proc",
                             const std::string& runNetns = "/run/netns");

// The files of /proc a scrape reads inside a namespace, by their path below
// /proc as the service's own namespace has them: "net/..." is opened as
// /proc/thread-self/net/..., "sys/..." as /proc/sys/....
inline constexpr std::array<std::string_view, 6> kNetnsFiles = {
    "net/netstat",  "net/snmp",      "net/snmp6",
    "net/sockstat", "net/sockstat6", "sys/net/netfilter/nf_conntrack_count"};

// One of kNetnsFiles as opened inside a namespace.
struct NetnsFile {
  std::string_view relative;  // as kNetnsFiles has it
  std::string path;           // as opened
  util::UniqueFd fd;          // empty when the open failed
  int error = 0;              // the open's errno (ENOENT: the namespace has no such file)
};

// What is opened inside a namespace. A socket that could not be made is
// empty, with its failure in `failures` ("socket <what>: <error>").
struct NetnsHandles {
  util::UniqueFd route;          // NETLINK_ROUTE
  util::UniqueFd generic;        // NETLINK_GENERIC
  util::UniqueFd sockDiag;       // NETLINK_SOCK_DIAG
  util::UniqueFd inet;           // AF_INET datagram, for ioctls
  std::vector<NetnsFile> files;  // kNetnsFiles, in their order
  std::vector<std::string> failures;
};

// The sockets Open makes in each namespace besides the NETLINK_ROUTE one,
// which every scrape reads: each only where a collector that reads it runs,
// since making and closing a socket costs about as much as a namespace's
// small dumps. One not made is left empty, without a failure.
struct NetnsSockets {
  bool generic = true;   // NETLINK_GENERIC
  bool sockDiag = true;  // NETLINK_SOCK_DIAG
  bool inet = true;      // AF_INET datagram
};

class NetnsOpener {
 public:
  // Starts the thread; fails when the thread's own namespace cannot be held.
  static util::Result<std::unique_ptr<NetnsOpener>> New();
  ~NetnsOpener();
  NetnsOpener(const NetnsOpener&) = delete;
  NetnsOpener& operator=(const NetnsOpener&) = delete;

  // For each nsfs descriptor, in order: its handles, with the sockets asked,
  // or why it could not be entered (setns's failure: EPERM without
  // CAP_SYS_ADMIN).
  std::vector<util::Result<NetnsHandles>> Open(std::span<const int> namespaces,
                                               NetnsSockets sockets = {});

 private:
  explicit NetnsOpener(util::UniqueFd own);
  void Run();

  const util::UniqueFd own_;  // the thread's own namespace, to return to

  util::Mutex mu_;
  util::CondVar wake_;
  util::CondVar done_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::span<const int> asked_ GUARDED_BY(mu_);
  NetnsSockets sockets_ GUARDED_BY(mu_);
  std::optional<std::vector<util::Result<NetnsHandles>>> answer_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;    // a call is being served
  bool broken_ GUARDED_BY(mu_) = false;  // the thread could not come back home, and ended
  std::thread thread_;
};

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_NETNS_H_
