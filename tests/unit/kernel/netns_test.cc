// Network namespaces found on the host, and what the opener thread opens in
// each: real namespaces made by the test, compared with what the kernel says.
#include "kernel/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/link_messages.h"
#include "kernel/netlink.h"
#include "netns.h"
#include "process.h"
#include "process_state.h"

namespace corvane::kernel {
namespace {

// The inode of a namespace file identifies the namespace: two paths with the same inode are the
// same one. 0 means that the path could not be read.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The pointer leads into `d` and is valid only as long as `d` is. Null means that the namespace
// was not found.
const NetnsEntry* Find(const NetnsDiscovery& d, ino_t inode) {
  for (const NetnsEntry& e : d.namespaces) {
    if (e.inode == inode) return &e;
  }
  return nullptr;
}

// The names of the links the route socket `fd` sees.
std::vector<std::string> LinksSeenBy(int fd) {
  // The connection takes ownership of the descriptor it adopts, so it gets a duplicate and the
  // caller's stays open. Both refer to the same socket, and so to the same namespace.
  auto dup = ::dup(fd);
  auto conn = NetlinkConn::Adopt(util::UniqueFd(dup), NETLINK_ROUTE);
  std::vector<std::string> names;
  // A failure at any step gives an empty list, which then fails the caller's check for a link it
  // expects.
  if (!conn) return names;
  // 16 zero bytes are an ifinfomsg that names no device, which asks for all links.
  auto replies =
      conn->Execute(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, std::vector<uint8_t>(16, 0));
  if (!replies) return names;
  auto links = DecodeLinkMessages(*replies);
  if (!links) return names;
  for (const LinkMessage& l : *links) names.push_back(l.name);
  return names;
}

TEST(Netns, EveryNamespaceOnceWithItsNameOrProcessAndTheOpenerReadsInside) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  test::NetNs a, b;
  a.Ip("link add only-in-a type veth peer name peer-a");
  b.Ip("link add only-in-b type veth peer name peer-b");
  // A second name for a, as `ip netns attach` makes one: a bind mount of the
  // same namespace. The first in byte order names it.
  const std::string second = "/run/netns/zz-" + a.Name();
  // A bind mount onto a file needs that file to exist first.
  test::Run({"touch", second});
  test::Run({"mount", "--bind", "/run/netns/" + a.Name(), second});
  // Removed whatever happens below.
  struct Unmount {
    // Runs also when an ASSERT leaves the test early. The unmount comes first, since a mount point
    // cannot be removed. Declared after `a`, it is destroyed before it, so the extra mount is gone
    // by the time the namespace is cleaned up.
    std::string path;
    ~Unmount() {
      int status = 0;
      test::Run({"umount", path}, &status);
      test::Run({"rm", "-f", path}, &status);
    }
  } unmount{second};
  // A namespace without a name under /run/netns, held only by this process.
  test::Subprocess unnamed({"unshare", "-n", "sleep", "60"});
  ino_t unnamedInode = 0;
  // Waits up to 200 times 10 ms, or 2 seconds. The child starts in our own namespace, so its inode
  // counts only once it differs from ours. A failed stat gives 0, which keeps the loop going.
  for (int i = 0; i < 200 && unnamedInode == 0; ++i) {
    const ino_t ino = InodeOf("/proc/" + std::to_string(unnamed.Pid()) + "/ns/net");
    if (ino != InodeOf("/proc/self/ns/net")) unnamedInode = ino;
    usleep(10000);
  }
  ASSERT_NE(unnamedInode, 0u) << "unshare -n did not start";

  const NetnsDiscovery d = DiscoverNetns();
  EXPECT_EQ(Find(d, InodeOf("/proc/self/ns/net")), nullptr) << "our own is the host's";
  const NetnsEntry* ea = Find(d, InodeOf("/run/netns/" + a.Name()));
  const NetnsEntry* eb = Find(d, InodeOf("/run/netns/" + b.Name()));
  const NetnsEntry* eu = Find(d, unnamedInode);
  // All three are dereferenced from here on, so a missing one has to end the test.
  ASSERT_TRUE(ea && eb && eu);
  EXPECT_EQ(ea->name, a.Name());
  EXPECT_EQ(eb->name, b.Name());
  // With no name to give, the entry is known by a process that lives in it.
  EXPECT_EQ(eu->name, "");
  EXPECT_EQ(eu->pid, unnamed.Pid());
  EXPECT_TRUE(
      std::is_sorted(d.namespaces.begin(), d.namespaces.end(),
                     [](const NetnsEntry& x, const NetnsEntry& y) { return x.inode < y.inode; }));

  auto opener = NetnsOpener::New();
  ASSERT_TRUE(opener);
  // These are borrowed: `d` still owns the descriptors and has to live until Open returns.
  const std::vector<int> fds = {ea->fd.Get(), eb->fd.Get(), eu->fd.Get()};
  // One result for each descriptor, in the same order: 0 is a, 1 is b and 2 is the unnamed one.
  std::vector<util::Result<NetnsHandles>> opened = (*opener)->Open(fds);
  ASSERT_EQ(opened.size(), 3u);
  for (const auto& h : opened) {
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_TRUE(h->route && h->generic && h->sockDiag && h->inet);
    EXPECT_EQ(h->failures, std::vector<std::string>{});
    // There is an entry for each file wanted, even one that could not be opened; its descriptor is
    // then empty and `error` says why.
    ASSERT_EQ(h->files.size(), kNetnsFiles.size());
    for (const NetnsFile& f : h->files) {
      // The conntrack count exists only where the module is loaded.
      if (f.relative.starts_with("sys/")) continue;
      EXPECT_TRUE(f.fd) << f.path << ": " << util::SystemErrorText(f.error);
    }
  }
  // Each socket belongs to its namespace, read from this thread.
  const auto seesA = LinksSeenBy(opened[0]->route.Get());
  const auto seesB = LinksSeenBy(opened[1]->route.Get());
  const auto seesU = LinksSeenBy(opened[2]->route.Get());
  EXPECT_NE(std::find(seesA.begin(), seesA.end(), "only-in-a"), seesA.end());
  EXPECT_EQ(std::find(seesA.begin(), seesA.end(), "only-in-b"), seesA.end());
  EXPECT_NE(std::find(seesB.begin(), seesB.end(), "only-in-b"), seesB.end());
  // Nothing was added to this namespace, so it has only the loopback device that each new one
  // starts with.
  EXPECT_EQ(seesU, std::vector<std::string>{"lo"});
  // And no thread of this process is left in another namespace.
  const ino_t own = InodeOf("/proc/self/ns/net");
  // A namespace belongs to a thread, not to the whole process, so each task is checked. The opener
  // is still in scope here, so a thread it keeps is looked at too.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    EXPECT_EQ(InodeOf(task.path().string() + "/ns/net"), own) << task.path();
  }
}

// The route socket always; each other socket exactly when asked, of its own
// protocol, and none missing counted as a failure.
TEST(Netns, TheOpenerMakesTheSocketsAskedAndNoOthers) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  test::NetNs ns;
  util::UniqueFd fd(::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Gives -1 for a socket that is not there, so one comparison below checks both that a socket
  // exists exactly when asked for and that it speaks the right protocol.
  const auto protocolOf = [](const util::UniqueFd& s) {
    int protocol = -1;
    socklen_t len = sizeof protocol;
    return s && ::getsockopt(s.Get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 ? protocol
                                                                                     : -1;
  };
  struct Case {
    const char* what;
    NetnsSockets asked;
  };
  const std::vector<Case> cases = {
      {"none", {.generic = false, .sockDiag = false, .inet = false}},
      {"generic", {.generic = true, .sockDiag = false, .inet = false}},
      {"sock_diag", {.generic = false, .sockDiag = true, .inet = false}},
      {"inet", {.generic = false, .sockDiag = false, .inet = true}},
      {"all", {}},
  };
  // One opener serves all the cases, which also shows that the choice of one call does not carry
  // over to the next.
  auto opener = NetnsOpener::New();
  ASSERT_TRUE(opener);
  const std::vector<int> fds = {fd.Get()};
  for (const Case& c : cases) {
    std::vector<util::Result<NetnsHandles>> opened = (*opener)->Open(fds, c.asked);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(opened[0]) << c.what << ": " << opened[0].error().Text();
    const NetnsHandles& h = *opened[0];
    // The route socket has no switch in NetnsSockets, so it is expected even in the case "none".
    EXPECT_EQ(protocolOf(h.route), NETLINK_ROUTE) << c.what;
    EXPECT_EQ(protocolOf(h.generic), c.asked.generic ? NETLINK_GENERIC : -1) << c.what;
    EXPECT_EQ(protocolOf(h.sockDiag), c.asked.sockDiag ? NETLINK_SOCK_DIAG : -1) << c.what;
    EXPECT_EQ(protocolOf(h.inet), c.asked.inet ? IPPROTO_UDP : -1) << c.what;
    EXPECT_EQ(h.failures, std::vector<std::string>{}) << c.what;
    // The choice of sockets has no effect on the files.
    EXPECT_EQ(h.files.size(), kNetnsFiles.size()) << c.what;
    // Proves that the socket was opened inside the fresh namespace, where the loopback device is
    // the only link.
    EXPECT_EQ(LinksSeenBy(h.route.Get()), std::vector<std::string>{"lo"}) << c.what;
  }
}

}  // namespace
}  // namespace corvane::kernel
