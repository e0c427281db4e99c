/*
 * Exercises the reading of a netlink reply, first datagram by datagram and then over a real
 * socket. A ReplyStream is made for one sequence number and port id; each datagram passed to Add
 * is checked, its messages go to a handler as views, and the result says whether more is to come.
 * State such as the end of the reply and the interrupted flag carries over between calls, so each
 * reply needs a stream of its own. The socket test sends an inet_diag request through NetlinkConn
 * and looks for a listener it has just opened.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/netlink.h"
#include "netlink_bytes.h"
#include "util/unique_fd.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;

constexpr uint32_t kSeq = 31;
constexpr uint32_t kPid = 8;

Bytes Link(uint16_t flags, uint32_t seq = kSeq) {
  return Message(RTM_NEWLINK, flags, seq, kPid, LinkPayload(1));
}
// Extra flags are added to NLM_F_MULTI, which lets a case put NLM_F_DUMP_INTR on the DONE alone.
Bytes Done(uint16_t flags = 0, uint32_t seq = kSeq) {
  return Message(NLMSG_DONE, NLM_F_MULTI | flags, seq, kPid, U32(0));
}

// Datagrams in: the views handed out, how the reply ended, or the failure.
TEST(ReplyStream, HandsOutViewsOfEachCheckedDatagram) {
  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    size_t wantMessages;
    bool wantInterrupted = false;
    std::string wantError = {};
  };
  const uint16_t multi = NLM_F_MULTI;
  // Validation covers a whole datagram before its first message is handed out. In the last case
  // the good link shares a datagram with one numbered 32 instead of 31, so 0 are handed out. In
  // the case before it the link came in an earlier datagram and had already been delivered, so 1
  // remains counted although the reply then fails.
  const std::vector<Case> cases = {
      {"a dump in two datagrams", {Link(multi), Concat({Link(multi), Done()})}, 2},
      {"the flag on the final DONE only", {Concat({Link(multi), Done(NLM_F_DUMP_INTR)})}, 1, true},
      {"the flag on a message", {Link(multi | NLM_F_DUMP_INTR), Done()}, 1, true},
      {"nothing after the DONE", {Concat({Link(multi), Done(), Link(multi)})}, 1},
      {"a DONE of another request",
       {Link(multi), Done(0, kSeq - 1)},
       1,
       false,
       "netlink validate: mismatched sequence in netlink reply"},
      {"a bad message anywhere stops the whole datagram",
       {Concat({Link(multi), Link(multi, kSeq + 1)})},
       0,
       false,
       "netlink validate: mismatched sequence in netlink reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyStream stream(kSeq, kPid);
    size_t handed = 0;
    std::string failure;
    // This stands in for a receive loop: it feeds datagrams until Add fails or returns false,
    // which means the reply is complete.
    for (const Bytes& datagram : c.datagrams) {
      auto more = stream.Add(datagram, [&](const NetlinkMessageView& m) -> util::Result<void> {
        EXPECT_EQ(m.type, RTM_NEWLINK);
        EXPECT_EQ(m.data.size(), 16u);
        ++handed;
        return {};
      });
      if (!more) {
        failure = more.error().Text();
        break;
      }
      if (!*more) {
        EXPECT_TRUE(stream.Ended());
        break;
      }
    }
    EXPECT_EQ(failure, c.wantError);
    EXPECT_EQ(handed, c.wantMessages);
    EXPECT_EQ(stream.Interrupted(), c.wantInterrupted);
  }
}

TEST(ReplyStream, AHandlersFailureStopsTheDatagram) {
  ReplyStream stream(kSeq, kPid);
  size_t handed = 0;
  auto more = stream.Add(Concat({Link(NLM_F_MULTI), Link(NLM_F_MULTI), Done()}),
                         [&](const NetlinkMessageView&) -> util::Result<void> {
                           ++handed;
                           // The error code has to survive the way out through Add, since the
                           // caller tests for it below.
                           return util::SystemError(EBADMSG, "decode");
                         });
  ASSERT_FALSE(more);
  EXPECT_EQ(handed, 1u);
  EXPECT_TRUE(more.error().Is(std::errc::bad_message));
  // The datagram held the reply's end: nothing of it is left to read.
  EXPECT_TRUE(stream.Ended());

  ReplyStream errored(kSeq, kPid);
  // An NLMSG_ERROR carries a negative errno followed by the 16-byte header of the refused request.
  // It ends the reply without handing out a message, so the handler can stay empty.
  auto refused = errored.Add(Message(NLMSG_ERROR, 0, kSeq, kPid,
                                     Concat({U32(static_cast<uint32_t>(-EBUSY)), Bytes(16, 0)})),
                             {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errored.Ended());
}

// The same client over NETLINK_SOCK_DIAG: an inet_diag dump of this
// namespace's TCP listeners finds one the test opened.
TEST(NetlinkConn, DumpsSockDiag) {
  const util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  // The port stays 0, so bind picks a free one and getsockname must read it back before the
  // search.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto conn = NetlinkConn::Open(NETLINK_SOCK_DIAG);
  ASSERT_TRUE(conn) << conn.error().Text();
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << 10;  // TCP_LISTEN
  bool found = false;
  auto dumped =
      conn->Stream(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP,
                   std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request),
                   [&](const NetlinkMessageView& m) -> util::Result<void> {
                     // The size is checked before the copy, which would otherwise read past the
                     // message. Copying also avoids relying on the alignment of the received
                     // bytes.
                     if (m.type != SOCK_DIAG_BY_FAMILY || m.data.size() < sizeof(inet_diag_msg)) {
                       return util::Error("not an inet_diag message");
                     }
                     inet_diag_msg msg;
                     std::memcpy(&msg, m.data.data(), sizeof msg);
                     // Both ports are in network byte order and compare without a swap. Other
                     // listeners may follow in the dump, so an earlier match is kept.
                     found = found || msg.id.idiag_sport == addr.sin_port;
                     return {};
                   });
  ASSERT_TRUE(dumped) << dumped.error().Text();
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane::kernel
