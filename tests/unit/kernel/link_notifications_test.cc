/*
 * Checks that link announcements are turned into interface indexes, and that anything missed is
 * reported as lost. The first test feeds hand-made datagrams to ReadLinkChanges. The others need
 * root: they make network namespaces, open a LinkNotifications socket on a thread inside one, move
 * it out and drain it from the test's own thread. Each change is made by a command that finishes
 * before Drain is called, so its announcement is already queued.
 */
#include "kernel/link_notifications.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netlink_bytes.h"
#include "netns.h"

namespace corvane::kernel {
namespace {

using testbytes::Bytes;
using testbytes::Concat;
using testbytes::LinkPayload;
using testbytes::Message;

TEST(ReadLinkChanges, TakesTheIndexOfEveryLinkMessage) {
  struct Case {
    std::string name;
    Bytes datagram;
    std::vector<int32_t> indices;
    bool lost;
  };
  const Bytes newLink = Message(RTM_NEWLINK, 0, 0, 0, LinkPayload(7));
  const Bytes delLink = Message(RTM_DELLINK, 0, 0, 0, LinkPayload(9));
  // An address announcement: not a link's.
  const Bytes newAddr = Message(RTM_NEWADDR, 0, 0, 0, Bytes(8, 0));
  // The length is the first field of the header and byte 0 is its low byte on a little-endian
  // host: a message of 32 bytes now claims 36.
  Bytes pastTheEnd = newLink;
  pastTheEnd[0] = static_cast<uint8_t>(pastTheEnd.size() + 4);
  Bytes belowTheHeader = newLink;
  // 12 is less than the 16 bytes of the header itself, so no next message can be found from it.
  belowTheHeader[0] = 12;
  // Repeats are kept, as {9, 7, 7} shows. A short tail is ignored, but a link message too short
  // for its index, or a bad length, sets `lost`, since a change may have gone unseen. Indexes read
  // before the bad message are kept.
  const std::vector<Case> cases = {
      {"one new link", newLink, {7}, false},
      {"several, in order", Concat({delLink, newAddr, newLink, newLink}), {9, 7, 7}, false},
      {"no link message", newAddr, {}, false},
      {"empty", {}, {}, false},
      {"a tail shorter than a header", Concat({newLink, Bytes(12, 0)}), {7}, false},
      {"a link message without its ifinfomsg",
       Message(RTM_NEWLINK, 0, 0, 0, Bytes(12, 0)),
       {},
       true},
      {"a length past the end", pastTheEnd, {}, true},
      {"a length below the header, after one that is good",
       Concat({delLink, belowTheHeader}),
       {9},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkChanges changes;
    ReadLinkChanges(c.datagram, &changes);
    EXPECT_EQ(changes.indices, c.indices);
    EXPECT_EQ(changes.lost, c.lost);
  }
}

// Runs `fn` on a thread of its own inside the namespace: a socket opened there
// stays in that namespace wherever it is used from.
void InNamespace(const test::NetNs& ns, const std::function<void()>& fn) {
  // setns moves only the calling thread, so the test's own thread never leaves its namespace. The
  // join makes the captured references outlive their use. A failed ASSERT returns from this lambda
  // alone and skips `fn`, so callers must check afterwards that it did its work.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
    fn();
  }).join();
}

// stoi stops at the newline that ends the file, and throws if there is no number.
int Index(const test::NetNs& ns, const std::string& device) {
  return std::stoi(ns.Sh("cat /sys/class/net/" + device + "/ifindex"));
}

// Looks for membership only, because one command can announce a link several times, or its veth
// peer as well.
bool Announced(const LinkChanges& changes, int index) {
  return std::find(changes.indices.begin(), changes.indices.end(), index) != changes.indices.end();
}

// What the kernel announces: each change that the class attributes kept across
// scrapes depend on, and nothing from another namespace.
TEST(LinkNotifications, AnnounceEveryChangeOfTheNamespacesLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  test::NetNs ns;
  test::NetNs other;
  // Made before the socket is opened, so the creation is not announced and the first drain is
  // empty.
  ns.Ip("link add v0 type veth peer name v1");
  std::optional<LinkNotifications> notes;
  InNamespace(ns, [&] {
    auto opened = LinkNotifications::Open();
    ASSERT_TRUE(opened) << opened.error().Text();
    notes.emplace(std::move(*opened));
  });
  ASSERT_TRUE(notes);
  LinkChanges quiet = notes->Drain();
  EXPECT_FALSE(quiet.lost);
  EXPECT_EQ(quiet.indices, std::vector<int32_t>{});

  const int v0 = Index(ns, "v0");
  ns.Ip("link set v0 address 02:00:00:00:00:10");
  struct Step {
    std::string name;
    std::string command;
    std::string device;  // whose index is announced; read before the command
  };
  // The steps build on each other: after the rename the commands use the new name, while the index
  // stays that of v0.
  const std::vector<Step> steps = {
      {"a rename", "link set v0 name renamed0", "v0"},
      {"a new address", "link set renamed0 address 02:00:00:00:00:11", "renamed0"},
      {"the same address again", "link set renamed0 address 02:00:00:00:00:11", "renamed0"},
      {"up", "link set renamed0 up", "renamed0"},
      {"a deletion", "link del renamed0", "renamed0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const int index = Index(ns, s.device);
    EXPECT_EQ(index, v0);
    ns.Ip(s.command);
    const LinkChanges changes = notes->Drain();
    EXPECT_FALSE(changes.lost);
    EXPECT_TRUE(Announced(changes, index)) << s.command;
  }
  // A device that takes the deleted one's index is announced under it.
  ns.Ip("link add v2 index " + std::to_string(v0) + " type veth peer name v3");
  EXPECT_TRUE(Announced(notes->Drain(), v0));
  // Another namespace's changes are not this socket's.
  other.Ip("link add o0 type veth peer name o1");
  // The drain before this one emptied the queue, so any index here would come from the other
  // namespace.
  const LinkChanges elsewhere = notes->Drain();
  EXPECT_FALSE(elsewhere.lost);
  EXPECT_EQ(elsewhere.indices, std::vector<int32_t>{});
}

TEST(LinkNotifications, AnOverflowedSocketSaysSomeWereLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  test::NetNs ns;
  std::optional<LinkNotifications> notes;
  InNamespace(ns, [&] {
    auto opened = LinkNotifications::Open(1024);  // the kernel's smallest
    ASSERT_TRUE(opened) << opened.error().Text();
    notes.emplace(std::move(*opened));
  });
  ASSERT_TRUE(notes);
  std::string batch;
  // 40 new devices with no drain in between queue more announcements than the small buffer can
  // hold.
  for (int i = 0; i < 40; ++i) batch += "link add f" + std::to_string(i) + " type bridge\n";
  ns.Sh("ip -batch - <<'EOF'\n" + batch + "EOF");
  const LinkChanges flooded = notes->Drain();
  EXPECT_TRUE(flooded.lost);
  // It goes on receiving after saying so.
  ns.Ip("link set f0 address 02:00:00:00:00:20");
  const LinkChanges after = notes->Drain();
  // The loss is reported once; a later drain starts afresh.
  EXPECT_FALSE(after.lost);
  EXPECT_TRUE(Announced(after, Index(ns, "f0")));
}

}  // namespace
}  // namespace corvane::kernel
