/*
 * Checks the netlink client from the bytes up: building a request, decoding link and neighbour
 * payloads, turning datagrams into messages or an error, and finally talking to the running
 * kernel. The byte-level tests assemble their input with the netlink_bytes.h helpers and compare
 * exact results. A ReplyReader is made for one sequence number and port ID, takes datagrams
 * through Add until that returns false or an error, and then gives up its messages through Finish.
 * The last two tests open real sockets and need a link named lo and a mounted /proc.
 */
#include "kernel/netlink.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/link_messages.h"
#include "kernel/neighbours.h"
#include "netlink_bytes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;
using namespace std::string_literals;

// The reader under test is built with this sequence number and port ID, and the messages carry the
// same pair except where a case is about a mismatch.
constexpr uint32_t kSeq = 77;
constexpr uint32_t kPid = 4242;
constexpr uint16_t kMulti = NLM_F_MULTI;

TEST(BuildRequest, LinkDumpIsThirtyTwoBytesInHostOrder) {
  // As long as an ifinfomsg, so the total is 16 header bytes + 16 = 32. In the expected bytes, 18
  // is RTM_GETLINK and 0x301 is NLM_F_REQUEST (1) with NLM_F_DUMP (0x300).
  const Bytes body(16, 0);
  const Bytes got = BuildRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0x01020304, 99, body);
  Bytes want;
  Put32(want, 32);
  Put16(want, 18);
  Put16(want, 0x301);
  Put32(want, 0x01020304);
  Put32(want, 99);
  want.resize(32);
  EXPECT_EQ(got, want);
}

// Link payloads -> decoded fields, or the failure text.
TEST(DecodeLinkMessage, AttributesAndTheirFailures) {
  // With wantError set, the other expectations are not looked at. An empty optional is itself an
  // expectation: the link must then carry no counters of that kind.
  struct Case {
    std::string name;
    Bytes payload;
    std::string wantError = {};
    std::string wantName = {};
    bool wantAttributes = true;
    std::optional<uint64_t> stats64First = {};  // rx_packets
    std::optional<uint64_t> stats64Last = {};   // rx_nohandler
    std::optional<uint64_t> statsFirst = {};
    std::optional<uint64_t> statsLast = {};
  };
  // The s suffix keeps both NULs, which a conversion from a char pointer would drop. That makes 6
  // data bytes and an attribute length of 10, padded to 12.
  const Bytes eth0 = Attr(IFLA_IFNAME, Text("eth0\0\0"s));
  // Counters come as 23, 24 or, for 64 bits, 25 fields: 23 * 8 = 184 bytes leaves the 24th at 0,
  // and in 200 bytes the 25th is ignored. The 32-bit base 0xFFFFFFFE makes the first counter
  // 0xFFFFFFFF, which must widen to 4294967295. Broken attributes differ in effect: a tail too
  // short for an attribute header is an error, while a length of 0 or 65535 or a 2-byte MTU ends
  // decoding and keeps what came before.
  const std::vector<Case> cases = {
      {"shorter than ifinfomsg", Bytes(15, 0), "rtnetlink LinkMessage is invalid or too short"},
      {"no attributes", LinkPayload(1), "", "", false},
      {"trailing NULs removed", LinkPayload(1, eth0), "", "eth0"},
      {"nested bit ignored in the type", LinkPayload(1, Attr(0x8000 | IFLA_IFNAME, Text("x"))), "",
       "x"},
      {"stats64 of 184 bytes has no nohandler",
       LinkPayload(1, Concat({eth0, Attr(IFLA_STATS64, Counters64(23))})), "", "eth0", true, 1, 0},
      {"stats64 of 192 bytes", LinkPayload(1, Concat({eth0, Attr(IFLA_STATS64, Counters64(24))})),
       "", "eth0", true, 1, 24},
      {"stats64 of 200 bytes", LinkPayload(1, Concat({eth0, Attr(IFLA_STATS64, Counters64(25))})),
       "", "eth0", true, 1, 24},
      {"stats64 of 100 bytes", LinkPayload(1, Attr(IFLA_STATS64, Bytes(100, 1))),
       "incorrect size, want: 184 or 192 or 200"},
      {"stats of 92 bytes widened without sign extension",
       LinkPayload(1, Concat({eth0, Attr(IFLA_STATS, Counters32(23, 0xFFFFFFFE))})), "", "eth0",
       true, std::nullopt, std::nullopt, 0xFFFFFFFFu, 0},
      {"stats of 96 bytes", LinkPayload(1, Concat({eth0, Attr(IFLA_STATS, Counters32(24))})), "",
       "eth0", true, std::nullopt, std::nullopt, 1, 24},
      {"stats of 90 bytes", LinkPayload(1, Attr(IFLA_STATS, Bytes(90, 0))),
       "incorrect LinkMessage size, want: 92 or 96, got: 90"},
      {"both counters attributes",
       LinkPayload(
           1, Concat({Attr(IFLA_STATS, Counters32(24, 100)), Attr(IFLA_STATS64, Counters64(24))})),
       "", "", true, 1, 24, 101, 124},
      {"a tail of 2 bytes", LinkPayload(1, Concat({eth0, Bytes(2, 0)})),
       "invalid attribute; length too short or too large"},
      {"a short tail wins over a bad stats size",
       LinkPayload(1, Concat({Attr(IFLA_STATS64, Bytes(100, 0)), Bytes(3, 0)})),
       "invalid attribute; length too short or too large"},
      {"hardware address of 3 bytes", LinkPayload(1, Attr(IFLA_ADDRESS, Bytes(3, 0))),
       "rtnetlink LinkMessage has a wrong attribute data length"},
      {"broadcast address of 33 bytes", LinkPayload(1, Attr(IFLA_BROADCAST, Bytes(33, 0))),
       "rtnetlink LinkMessage has a wrong attribute data length"},
      {"hardware address of 6 bytes",
       LinkPayload(1, Concat({Attr(IFLA_ADDRESS, Bytes(6, 0)), eth0})), "", "eth0"},
      {"length 0 ends the message quietly",
       LinkPayload(1, Concat({eth0, RawAttr(0, IFLA_STATS64), Attr(IFLA_STATS64, Counters64(24))})),
       "", "eth0"},
      {"length 65535 ends the message quietly",
       LinkPayload(1, Concat({eth0, RawAttr(65535, IFLA_STATS64, Bytes(8, 0))})), "", "eth0"},
      {"an MTU of 2 bytes ends the message quietly",
       LinkPayload(1,
                   Concat({eth0, Attr(IFLA_MTU, Bytes(2, 0)), Attr(IFLA_STATS64, Counters64(24))})),
       "", "eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = DecodeLinkMessage(c.payload);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(link) << link.error().Text();
    EXPECT_EQ(link->index, 1);
    EXPECT_EQ(link->name, c.wantName);
    EXPECT_EQ(link->hasAttributes, c.wantAttributes);
    // Stops the test unless presence agrees, because the block below dereferences the wanted
    // values whenever the link has counters.
    ASSERT_EQ(link->stats64.has_value(), c.stats64First.has_value());
    if (link->stats64) {
      EXPECT_EQ(link->stats64->front(), *c.stats64First);
      EXPECT_EQ(link->stats64->back(), *c.stats64Last);
    }
    ASSERT_EQ(link->stats.has_value(), c.statsFirst.has_value());
    if (link->stats) {
      EXPECT_EQ(link->stats->front(), *c.statsFirst);
      EXPECT_EQ(link->stats->back(), *c.statsLast);
    }
  }
}

TEST(DecodeLinkMessage, CountersKeepTheKernelOrder) {
  auto link = DecodeLinkMessage(LinkPayload(3, Attr(IFLA_STATS64, Counters64(24))));
  ASSERT_TRUE(link);
  // Counters64 writes i + 1 at position i, so two swapped counters show up here, while the table
  // above looks at just the first and last.
  for (size_t i = 0; i < kLinkCounterCount; ++i) EXPECT_EQ((*link->stats64)[i], i + 1);
}

TEST(DecodeLinkMessages, SkipsControlMessagesAndStopsAtABadLink) {
  std::vector<NetlinkMessage> messages(3);
  messages[0].type = NLMSG_ERROR;  // an acknowledgement
  // Four bytes are too few for an ifinfomsg, as are the 3 of the route message below. Success
  // therefore shows that both were skipped by type and never decoded.
  messages[0].data = U32(0);
  messages[1].type = RTM_NEWLINK;
  messages[1].data = LinkPayload(5, Attr(IFLA_IFNAME, Text("a")));
  messages[2].type = RTM_NEWROUTE;
  messages[2].data = Bytes(3, 0);
  auto links = DecodeLinkMessages(messages);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].name, "a");

  // The same 3 bytes under a link type are now decoded and fail, and the good link before them
  // does not save the result.
  messages[2].type = RTM_DELLINK;
  EXPECT_EQ(DecodeLinkMessages(messages).error().Text(),
            "rtnetlink LinkMessage is invalid or too short");
}

TEST(DecodeNeighMessage, FieldsAndFailures) {
  const Bytes dst = Attr(NDA_DST, Bytes{10, 0, 0, 1});
  auto neigh = DecodeNeighMessage(NeighPayload(2, 7, 0x40, dst));
  ASSERT_TRUE(neigh);
  EXPECT_EQ(neigh->family, 2);
  EXPECT_EQ(neigh->ifindex, 7);
  EXPECT_EQ(neigh->state, 0x40);

  struct Case {
    Bytes payload;
    std::string want;
  };
  // 11 bytes is one short of an ndmsg. An attribute length of 0, or one past the end of the
  // payload, is an error here, whereas the link decoder stops quietly at both.
  const std::vector<Case> cases = {
      {Bytes(11, 0), "rtnetlink NeighMessage is invalid or too short"},
      {NeighPayload(2, 7, 2, Concat({dst, Bytes(2, 0)})),
       "rtnetlink NeighMessage has an invalid attribute"},
      {NeighPayload(2, 7, 2, RawAttr(0, NDA_DST)),
       "rtnetlink NeighMessage has an invalid attribute"},
      {NeighPayload(2, 7, 2, RawAttr(200, NDA_DST, Bytes(4, 0))),
       "rtnetlink NeighMessage has an invalid attribute"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeNeighMessage(c.payload).error().Text(), c.want);

  std::vector<NetlinkMessage> messages(2);
  messages[0].type = RTM_NEWNEIGH;
  messages[0].data = NeighPayload(10, 1, 0x80);
  // Its data stays empty, which would be too short for a neighbour, so this message has to be
  // skipped by type.
  messages[1].type = NLMSG_NOOP;
  auto all = DecodeNeighMessages(messages);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].family, 10);
}

// An error payload: the code, then (for NLMSG_ERROR) the echoed request header.
Bytes ErrorPayload(int32_t code, const Bytes& tlvs = {}) {
  // Negative codes travel as two's complement, so -1 becomes 0xFFFFFFFF.
  Bytes b = U32(static_cast<uint32_t>(code));
  Bytes echoed = BuildRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, kSeq, kPid, Bytes(16, 0));
  // Just the header is kept, though it still claims 32 bytes. With NLM_F_CAPPED the attributes
  // follow at offset 4 + 16 = 20; without that flag a reader has to step over the whole echoed
  // request, to offset 36.
  echoed.resize(16);
  return Concat({b, echoed, tlvs});
}

// Datagrams in, messages or the failure text out.
TEST(ReplyReader, SplitsChecksAndValidates) {
  const Bytes link1 = LinkPayload(1, Attr(IFLA_IFNAME, Text("lo")));
  const Bytes link2 = LinkPayload(2, Attr(IFLA_IFNAME, Text("eth0")));
  const Bytes done = Message(NLMSG_DONE, kMulti, kSeq, kPid, U32(0));
  const Bytes ackTlvs =
      Concat({Attr(NLMSGERR_ATTR_MSG, Text("bad thing\0\0"s)), Attr(NLMSGERR_ATTR_OFFS, U32(20))});
  Bytes shortLen = Message(RTM_NEWLINK, 0, kSeq, kPid, link1);
  // Byte 0 is the low byte of the length on a little-endian host. The true length is 16 + 24 = 40,
  // and 15 is less than the header alone.
  shortLen[0] = 15;
  Bytes longLen = Message(RTM_NEWLINK, 0, kSeq, kPid, link1);
  // Claims 44 bytes in a datagram of 40.
  longLen[0] = static_cast<uint8_t>(longLen.size() + 4);

  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    std::string wantError = {};  // empty: success
    size_t wantMessages = 0;
    // Datagrams handed over before the reader finishes or fails, counting the one that ended it.
    size_t wantReads = 1;
  };
  // When DONE shares a datagram with a link, the second datagram must stay unread, hence one read.
  // A code in DONE counts as an error just with the multi flag; without it, even -1 is kept as a
  // plain message. The uncapped reply has no offset attribute, so its text shows offset 0. INT_MIN
  // cannot be negated in an int, so its text repeats the code as received.
  const std::vector<Case> cases = {
      {"one datagram, two plain messages",
       {Concat({Message(RTM_NEWLINK, 0, kSeq, kPid, link1),
                Message(RTM_NEWLINK, 0, kSeq, kPid, link2)})},
       "",
       2},
      {"a dump over three datagrams, the final DONE dropped",
       {Message(RTM_NEWLINK, kMulti, kSeq, kPid, link1),
        Message(RTM_NEWLINK, kMulti, kSeq, kPid, link2), done},
       "",
       2,
       3},
      {"DONE in the same datagram ends the dump",
       {Concat({Message(RTM_NEWLINK, kMulti, kSeq, kPid, link1), done}), done},
       "",
       1,
       1},
      {"fewer than 16 bytes left over are ignored",
       {Concat({Message(RTM_NEWLINK, 0, kSeq, kPid, link1), Bytes(12, 0)})},
       "",
       1},
      {"an empty datagram ends the reply", {Bytes{}}, "", 0},
      {"a zero-code acknowledgement is kept",
       {Message(NLMSG_ERROR, 0, kSeq, kPid, ErrorPayload(0))},
       "",
       1},
      {"a DONE without the multi flag carries no code and stays",
       {Message(NLMSG_DONE, 0, kSeq, kPid, U32(static_cast<uint32_t>(-1)))},
       "",
       1},
      {"length below 16", {shortLen}, "netlink receive: invalid argument"},
      {"length past the datagram", {longLen}, "netlink receive: invalid argument"},
      {"error reply -1",
       {Message(NLMSG_ERROR, 0, kSeq, kPid, ErrorPayload(-1))},
       "netlink receive: operation not permitted"},
      {"error reply in the second datagram of a dump",
       {Message(RTM_NEWLINK, kMulti, kSeq, kPid, link1),
        Message(NLMSG_ERROR, 0, kSeq, kPid, ErrorPayload(-EBUSY))},
       "netlink receive: device or resource busy",
       0,
       2},
      {"error reply with an extended acknowledgement",
       {Message(NLMSG_ERROR, NLM_F_CAPPED | NLM_F_ACK_TLVS, kSeq, kPid,
                ErrorPayload(-EINVAL, ackTlvs))},
       "netlink receive: invalid argument, offset: 20, message: \"bad thing\""},
      {"acknowledgement flag without attributes adds nothing",
       {Message(NLMSG_ERROR, NLM_F_CAPPED | NLM_F_ACK_TLVS, kSeq, kPid, ErrorPayload(-EINVAL))},
       "netlink receive: invalid argument"},
      {"uncapped error reply echoes the whole request before the attributes",
       {Message(NLMSG_ERROR, NLM_F_ACK_TLVS, kSeq, kPid,
                Concat({U32(static_cast<uint32_t>(-EINVAL)),
                        BuildRequest(RTM_GETLINK, 0x301, kSeq, kPid, Bytes(16, 0)),
                        Attr(NLMSGERR_ATTR_MSG, Text("nope"))}))},
       "netlink receive: invalid argument, offset: 0, message: \"nope\""},
      {"error reply of 2 bytes",
       {Message(NLMSG_ERROR, 0, kSeq, kPid, Bytes(2, 0))},
       "netlink receive: not enough data for netlink error code"},
      {"error reply of 0 bytes",
       {Message(NLMSG_ERROR, 0, kSeq, kPid, {})},
       "netlink receive: not enough data for netlink error code"},
      {"multi-part DONE with a non-zero code",
       {Message(NLMSG_DONE, kMulti, kSeq, kPid, U32(static_cast<uint32_t>(-EINTR)))},
       "netlink receive: interrupted system call"},
      {"multi-part DONE of 2 bytes",
       {Message(NLMSG_DONE, kMulti, kSeq, kPid, Bytes(2, 0))},
       "netlink receive: not enough data for netlink error code"},
      {"the most negative code",
       {Message(NLMSG_ERROR, 0, kSeq, kPid, ErrorPayload(INT_MIN))},
       "netlink receive: unknown error -2147483648"},
      {"another sequence number",
       {Message(RTM_NEWLINK, 0, kSeq + 1, kPid, link1)},
       "netlink validate: mismatched sequence in netlink reply"},
      {"another port ID",
       {Message(RTM_NEWLINK, 0, kSeq, kPid + 1, link1)},
       "netlink validate: mismatched PID in netlink reply"},
      {"port ID 0 in the reply is accepted", {Message(RTM_NEWLINK, 0, kSeq, 0, link1)}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader(kSeq, kPid);
    size_t reads = 0;
    // A failure may come from Add or later from Finish. Both end up here, so a case does not say
    // which of them has to report it.
    std::optional<util::Error> failure;
    for (const Bytes& datagram : c.datagrams) {
      ++reads;
      auto more = reader.Add(datagram);
      if (!more) {
        failure = more.error();
        break;
      }
      // False means that the reply is complete, and any datagrams left in the case must not be
      // needed.
      if (!*more) break;
    }
    EXPECT_EQ(reads, c.wantReads);
    if (!failure) {
      // Finish is called on an rvalue and uses the reader up, so it comes after the last Add and
      // is skipped once a failure is recorded.
      auto finished = std::move(reader).Finish();
      if (!finished) {
        failure = finished.error();
      } else {
        EXPECT_EQ(finished->size(), c.wantMessages);
      }
    }
    EXPECT_EQ(failure ? failure->Text() : "", c.wantError);
  }
}

TEST(ReplyReader, ErrorRepliesKeepTheirSystemError) {
  ReplyReader reader(kSeq, kPid);
  auto more = reader.Add(Message(NLMSG_ERROR, 0, kSeq, kPid, ErrorPayload(-EPERM)));
  ASSERT_FALSE(more);
  // The error must carry the errno behind EPERM as well as its text, so that callers can test for
  // it by code.
  EXPECT_TRUE(more.error().Is(std::errc::operation_not_permitted));
}

TEST(ReplyReader, AMultiPartDumpWithoutDoneAsksForMore) {
  ReplyReader reader(kSeq, kPid);
  auto more = reader.Add(
      Message(RTM_NEWLINK, kMulti, kSeq, kPid, LinkPayload(1, Attr(IFLA_IFNAME, Text("lo")))));
  ASSERT_TRUE(more);
  // The link alone does not end the reply: with the multi flag set, the reader waits for a DONE.
  EXPECT_TRUE(*more);
}

size_t OpenFds() {
  size_t n = 0;
  // The iterator holds a descriptor of its own on the directory, so the count is one too high.
  // That cancels out as long as two counts are compared with each other.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The real kernel, in this process's namespace; needs no privilege.
TEST(RtnlConn, DumpsLinksAndLooksOneUp) {
  auto links = DumpLinks();
  ASSERT_TRUE(links) << links.error().Text();
  // Points into the vector owned by links, which has to stay alive and unchanged for as long as lo
  // is used.
  const LinkMessage* lo = nullptr;
  for (const LinkMessage& link : *links) {
    if (link.name == "lo") lo = &link;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->stats64.has_value());

  auto conn = RtnlConn::Open();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_NE(conn->Pid(), 0u);
  auto name = LookUpLinkName(*conn, lo->index);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "lo");
  // Relies on no link having the highest possible index. The kernel answers with an error message,
  // which exercises the failure path on a live socket.
  auto missing = LookUpLinkName(*conn, INT_MAX);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "netlink receive: no such device");
  // The connection stays usable after a failed request.
  auto neighbours = DumpNeighbours(*conn);
  EXPECT_TRUE(neighbours) << neighbours.error().Text();
}

TEST(RtnlConn, EveryCallClosesItsSocket) {
  const size_t before = OpenFds();
  // Each round covers a dump, a connection closed at the end of the loop body and a lookup that
  // fails. A descriptor left open in each round would raise the final count by three.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(DumpLinks());
    auto conn = RtnlConn::Open();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(LookUpLinkName(*conn, INT_MAX));
  }
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace corvane::kernel
