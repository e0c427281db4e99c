/*
 * Checks how link messages are decoded and dumped, first on payloads built byte by byte and then
 * against the running kernel. The decoding tests give one payload to DecodeLinkMessage or
 * DecodeLinkName and look at which fields are set, which stay absent, and whether a bad attribute
 * cuts the link short or fails it. The dump tests turn lists of links into scripted datagrams,
 * load them into a replaying connection and call DumpLinkMessages. Scripted replies must carry the
 * sequence number of the request they answer, so both are derived from kSeq. The last two tests
 * open a real route socket instead.
 */
#include "kernel/link_messages.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "netlink_bytes.h"
#include "netlink_conn_peer.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;
using namespace std::string_literals;

// The number the replaying connection starts from. The first request goes out as 501, so its
// replies are built with kSeq + 1, the next with kSeq + 2, and so on.
constexpr uint32_t kSeq = 500;
// Port ID given to the replaying connection and written into the header of each scripted reply, so
// that the two agree.
constexpr uint32_t kPid = 9;

// Every attribute that the class attributes read, as the kernel sends them.
Bytes DeviceAttributes() {
  // The group does not fit a signed 32-bit integer. The alias ends in a space before its NUL, to
  // show that only the NUL is dropped. Nested sets the 0x8000 flag in the type, so the decoder has
  // to match IFLA_LINKINFO with that bit masked off.
  return Concat({
      Attr(IFLA_IFNAME, Text("eth0\0"s)),
      Attr(IFLA_TXQLEN, U32(1000)),
      Attr(IFLA_OPERSTATE, U8(6)),
      Attr(IFLA_LINKMODE, U8(1)),
      Attr(IFLA_MTU, U32(9000)),
      Attr(IFLA_GROUP, U32(3000000000u)),
      Attr(IFLA_PROMISCUITY, U32(2)),
      Attr(IFLA_ALLMULTI, U32(1)),
      Attr(IFLA_NUM_TX_QUEUES, U32(4)),
      Attr(IFLA_NUM_RX_QUEUES, U32(3)),
      Attr(IFLA_CARRIER, U8(1)),
      Attr(IFLA_CARRIER_CHANGES, U32(5)),
      Attr(IFLA_CARRIER_UP_COUNT, U32(3)),
      Attr(IFLA_CARRIER_DOWN_COUNT, U32(2)),
      Attr(IFLA_PROTO_DOWN, U8(1)),
      Attr(IFLA_LINK, U32(12)),
      Attr(IFLA_MASTER, U32(4)),
      Attr(IFLA_IFALIAS, Text("uplink \0"s)),
      Attr(IFLA_PHYS_PORT_NAME, Text("p0\0"s)),
      Attr(IFLA_PHYS_PORT_ID, Bytes{0xde, 0xad}),
      Attr(IFLA_PHYS_SWITCH_ID, Bytes{1, 2, 3}),
      Attr(IFLA_ADDRESS, Bytes{2, 0, 0, 0, 0, 0xaa}),
      Attr(IFLA_BROADCAST, Bytes(6, 0xff)),
      Nested(IFLA_LINKINFO,
             Concat({Attr(IFLA_INFO_KIND, Text("veth\0"s)), Nested(IFLA_INFO_DATA, Attr(1, U32(7))),
                     Attr(IFLA_INFO_SLAVE_KIND, Text("bridge\0"s)),
                     Nested(IFLA_INFO_SLAVE_DATA, Attr(1, U8(3)))})),
      Attr(IFLA_STATS64, Counters64(24)),
  });
}

TEST(DecodeLinkMessage, EveryDeviceAttribute) {
  // 0x11043 has bit 16 set, so the flags come out right only if all 32 bits are read.
  auto link = DecodeLinkMessage(LinkPayloadWith(7, 0x11043, 1, DeviceAttributes()));
  ASSERT_TRUE(link) << link.error().Text();
  // False means the walk met no malformed attribute; without this, a missing field below could be
  // the result of an early stop.
  EXPECT_FALSE(link->truncated);
  EXPECT_FALSE(link->nameOnly);
  EXPECT_EQ(link->index, 7);
  EXPECT_EQ(link->deviceFlags, 0x11043u);
  EXPECT_EQ(link->name, "eth0");
  EXPECT_EQ(link->txQueueLen, 1000u);
  EXPECT_EQ(link->operState, 6);
  EXPECT_EQ(link->linkMode, 1);
  EXPECT_EQ(link->mtu, 9000u);
  EXPECT_EQ(link->group, 3000000000u);
  EXPECT_EQ(link->promiscuity, 2u);
  EXPECT_EQ(link->allmulti, 1u);
  EXPECT_EQ(link->numTxQueues, 4u);
  EXPECT_EQ(link->numRxQueues, 3u);
  EXPECT_EQ(link->carrier, 1);
  EXPECT_EQ(link->carrierChanges, 5u);
  EXPECT_EQ(link->carrierUpCount, 3u);
  EXPECT_EQ(link->carrierDownCount, 2u);
  EXPECT_EQ(link->protoDown, 1);
  EXPECT_EQ(link->link, 12u);
  EXPECT_EQ(link->master, 4u);
  EXPECT_EQ(link->ifAlias, "uplink ");
  EXPECT_EQ(link->physPortName, "p0");
  EXPECT_EQ(link->physPortId.size, 2);
  EXPECT_EQ(link->physSwitchId.size, 3);
  // The view covers just the bytes received, so this checks the length as well as the content.
  EXPECT_EQ(Bytes(link->address.View().begin(), link->address.View().end()),
            (Bytes{2, 0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(link->broadcast.size, 6);
  ASSERT_TRUE(link->linkInfo);
  EXPECT_EQ(link->linkInfo->kind, "veth");
  EXPECT_EQ(link->linkInfo->slaveKind, "bridge");
  // The nested data is kept undecoded. Only the outer header is stripped: what remains is the 8
  // bytes of the inner attribute, its own header (length 8, type 1) and then the value 7.
  EXPECT_EQ(link->linkInfo->data, Attr(1, U32(7)));
  EXPECT_EQ(link->linkInfo->slaveData, Attr(1, U8(3)));
  ASSERT_TRUE(link->stats64);
  // Counters64(24) writes 1 to 24, so the last entry is 24 only when every field was read into its
  // place.
  EXPECT_EQ(link->stats64->back(), 24u);
}

TEST(DecodeLinkMessage, AbsentAttributesStayAbsent) {
  // A payload with nothing but a name: fields the kernel did not send must stay unset, so that a
  // reader can tell "not sent" from zero.
  auto link = DecodeLinkMessage(LinkPayload(1, Attr(IFLA_IFNAME, Text("lo\0"s))));
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->allmulti);  // a kernel before 6.1
  EXPECT_FALSE(link->link);
  EXPECT_FALSE(link->carrier);
  EXPECT_TRUE(link->address.Empty());
  EXPECT_TRUE(link->ifAlias.empty());
  EXPECT_FALSE(link->linkInfo);
}

// A malformed attribute of the device attributes ends the decoding quietly and
// says so; the address, broadcast and counters keep failing the message.
TEST(DecodeLinkMessage, MalformedDeviceAttributes) {
  // With wantError empty, the link must decode up to the bad attribute and be marked truncated.
  // With a text, the whole message must fail with exactly that error.
  struct Case {
    std::string name;
    Bytes bad;
    std::string wantError = {};
  };
  // The malformed shapes are a scalar of the wrong width, an ID longer than 32 bytes, a child
  // attribute that claims 40 bytes where its parent holds 8, and a nest whose last 2 bytes cannot
  // hold a 4-byte attribute header. The outer lengths stay true, so the fault lies inside the nest
  // and the attributes after it could still be found.
  const std::vector<Case> cases = {
      {"allmulti of 2 bytes", Attr(IFLA_ALLMULTI, U16(1))},
      {"carrier of 4 bytes", Attr(IFLA_CARRIER, U32(1))},
      {"carrier up count of 8 bytes", Attr(IFLA_CARRIER_UP_COUNT, U64(1))},
      {"proto down of none", Attr(IFLA_PROTO_DOWN, {})},
      {"port ID of 33 bytes", Attr(IFLA_PHYS_PORT_ID, Bytes(33, 1))},
      {"switch ID of 40 bytes", Attr(IFLA_PHYS_SWITCH_ID, Bytes(40, 1))},
      {"link info past its parent",
       Nested(IFLA_LINKINFO, RawAttr(40, IFLA_INFO_KIND, Text("veth")))},
      {"link info kind data with a short tail",
       Nested(IFLA_LINKINFO, Nested(IFLA_INFO_DATA, Concat({Attr(1, U32(1)), Bytes(2, 0)})))},
      {"link info of a 2-byte tail", Nested(IFLA_LINKINFO, Bytes(2, 0))},
      {"address of 33 bytes", Attr(IFLA_ADDRESS, Bytes(33, 0)),
       "rtnetlink LinkMessage has a wrong attribute data length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad attribute sits between good ones: name and MTU come before it and must survive, the
    // queue length comes after it and must not be read. The name has no trailing NUL, which the
    // decoder accepts.
    const Bytes attrs = Concat({Attr(IFLA_IFNAME, Text("x")), Attr(IFLA_MTU, U32(1500)), c.bad,
                                Attr(IFLA_TXQLEN, U32(1000))});
    auto link = DecodeLinkMessage(LinkPayload(2, attrs));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(link) << link.error().Text();
    EXPECT_TRUE(link->truncated);
    EXPECT_EQ(link->name, "x");
    EXPECT_EQ(link->mtu, 1500u);
    EXPECT_FALSE(link->txQueueLen);  // after the bad attribute
  }
}

TEST(DecodeLinkName, DecodesNothingAfterTheName) {
  // The bad counters after the name would fail a full decoding.
  const Bytes payload = LinkPayload(
      3, Concat({Attr(IFLA_IFNAME, Text("vethX\0"s)), Attr(IFLA_STATS64, Bytes(100, 0))}));
  // The control for this test: it proves that the payload does fail in full. 100 bytes of counters
  // is not a multiple of 8 and is short of the 192 that 24 counters take.
  EXPECT_FALSE(DecodeLinkMessage(payload));
  auto link = DecodeLinkName(payload);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_TRUE(link->nameOnly);
  EXPECT_EQ(link->name, "vethX");
  EXPECT_EQ(link->index, 3);
  EXPECT_FALSE(link->stats64);

  // 10 bytes cannot hold the 16-byte ifinfomsg, so there is not even an index to return.
  EXPECT_EQ(DecodeLinkName(Bytes(10, 0)).error().Text(),
            "rtnetlink LinkMessage is invalid or too short");
  // No name comes before the 2-byte tail, so the search for it runs into the tail and fails.
  EXPECT_EQ(
      DecodeLinkName(LinkPayload(3, Concat({Attr(IFLA_MTU, U32(1)), Bytes(2, 0)}))).error().Text(),
      "invalid attribute; length too short or too large");
  // The name attribute claims length 0, below its own 4-byte header. Unlike the short tail above,
  // this gives a link with an empty name that is marked truncated, not an error.
  auto cut = DecodeLinkName(LinkPayload(3, RawAttr(0, IFLA_IFNAME)));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->name, "");
}

// One RTM_NEWLINK message with a name and an MTU. The MTU follows the name, so its presence tells
// a full decoding from a name-only one. The s suffix on "\0" matters: a plain literal would be
// taken as an empty C string and add no NUL.
Bytes LinkMessageBytes(uint32_t seq, uint16_t flags, int32_t index, const std::string& name) {
  return Message(RTM_NEWLINK, flags, seq, kPid,
                 LinkPayload(index, Concat({Attr(IFLA_IFNAME, Text(name + "\0"s)),
                                            Attr(IFLA_MTU, U32(1500))})));
}

// The message that ends a multi-part dump, with a 32-bit status of 0. `flags` lets a caller add
// NLM_F_DUMP_INTR.
Bytes Done(uint32_t seq, uint16_t flags = 0) {
  return Message(NLMSG_DONE, NLM_F_MULTI | flags, seq, kPid, U32(0));
}

// The replies of successive dump attempts: each a list of (index, name), and
// whether the kernel flags it.
struct Attempt {
  // Sent in this order, repeats included, so a list can show one device twice.
  std::vector<std::pair<int32_t, std::string>> links;
  bool interrupted = false;
};

// Scripts one reply for each attempt. Links go two to a datagram, and what is left over shares the
// last datagram with the done message: five links give two, two, then one plus done. This makes
// the reader cross datagram borders inside a dump.
std::vector<std::vector<Bytes>> Replies(const std::vector<Attempt>& attempts) {
  std::vector<std::vector<Bytes>> replies;
  for (size_t i = 0; i < attempts.size(); ++i) {
    // Each retry is a new request with the next sequence number: 501, 502, 503.
    const uint32_t seq = kSeq + 1 + static_cast<uint32_t>(i);
    const uint16_t intr = attempts[i].interrupted ? NLM_F_DUMP_INTR : 0;
    std::vector<Bytes> datagrams;
    Bytes datagram;
    for (size_t k = 0; k < attempts[i].links.size(); ++k) {
      // The kernel sets the flag from the message where it saw the change on.
      const uint16_t flags = NLM_F_MULTI | (k + 1 == attempts[i].links.size() ? intr : 0);
      const auto& [index, name] = attempts[i].links[k];
      datagram = Concat({datagram, LinkMessageBytes(seq, flags, index, name)});
      // std::exchange hands the full datagram over and leaves a truly empty one to fill next; a
      // plain move would leave its content unspecified.
      if (k % 2 == 1) datagrams.push_back(std::exchange(datagram, {}));
    }
    // The done message carries the flag too, so even an attempt without links can be flagged.
    datagrams.push_back(Concat({datagram, Done(seq, intr)}));
    replies.push_back(std::move(datagrams));
  }
  return replies;
}

// Keeps the order of the dump and any repeats, so comparing the result checks both.
std::vector<std::string> Names(const LinkDump& dump) {
  std::vector<std::string> names;
  for (const LinkMessage& link : dump.links) names.push_back(link.name);
  return names;
}

// Under churn a dump may be flagged; on Linux 6.1 such a dump can skip a device
// or send one twice. Up to three attempts, then the last with each index once.
TEST(DumpLinkMessages, RetriesAnInterruptedDumpAndNeverReportsADeviceTwice) {
  struct Case {
    std::string name;
    std::vector<Attempt> attempts;
    int wantAttempts;
    bool wantInterrupted;
    std::vector<std::string> wantNames;
  };
  // In the second case the flagged attempt is thrown away whole, so its repeated "a" leaves no
  // trace. In the third, the last attempt has indexes 1, 5, 2, 5, 6; the earlier 5 ("old") goes
  // and the later one keeps its place, which gives lo, a, renamed, d. The fourth reply is there to
  // be served if a fourth request were wrongly sent.
  const std::vector<Case> cases = {
      {"a quiet dump", {{{{1, "lo"}, {2, "a"}, {3, "b"}}}}, 1, false, {"lo", "a", "b"}},
      {"interrupted, then quiet",
       {{{{1, "lo"}, {2, "a"}, {2, "a"}}, true}, {{{1, "lo"}, {2, "a"}, {4, "c"}}}},
       2,
       false,
       {"lo", "a", "c"}},
      {"interrupted three times: the last, each index once (its last message)",
       {{{{1, "lo"}}, true},
        {{{1, "lo"}, {2, "a"}}, true},
        {{{1, "lo"}, {5, "old"}, {2, "a"}, {5, "renamed"}, {6, "d"}}, true},
        {{{1, "never asked"}}}},
       3,
       true,
       {"lo", "a", "renamed", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtnlConn conn = NetlinkConnTestPeer::Rtnl(kPid, kSeq, Replies(c.attempts));
    auto dump = DumpLinkMessages(conn);
    ASSERT_TRUE(dump) << dump.error().Text();
    EXPECT_EQ(dump->attempts, c.wantAttempts);
    // Counts the requests really sent, apart from the number the dump reports about itself.
    EXPECT_EQ(NetlinkConnTestPeer::Requests(conn).size(), static_cast<size_t>(c.wantAttempts));
    // Speaks of the attempt that was returned: it is false in the second case although the first
    // attempt was flagged.
    EXPECT_EQ(dump->interrupted, c.wantInterrupted);
    EXPECT_EQ(Names(*dump), c.wantNames);
  }
}

TEST(DumpLinkMessages, TheSelectorSeesEachNameBeforeAnythingElseIsDecoded) {
  // The excluded link's counters are broken: decoding it in full would fail the dump.
  const uint32_t seq = kSeq + 1;
  const Bytes excluded = Message(RTM_NEWLINK, NLM_F_MULTI, seq, kPid,
                                 LinkPayload(2, Concat({Attr(IFLA_IFNAME, Text("skip0\0"s)),
                                                        Attr(IFLA_STATS64, Bytes(8, 0))})));
  RtnlConn conn = NetlinkConnTestPeer::Rtnl(
      kPid, kSeq,
      {{Concat({LinkMessageBytes(seq, NLM_F_MULTI, 1, "keep0"), excluded}), Done(seq)}});
  std::vector<std::string> asked;
  // The selector copies each name, as a string_view owns no text and may not outlast the call.
  auto dump = DumpLinkMessages(conn, [&](std::string_view name) {
    asked.emplace_back(name);
    return name.starts_with("keep");
  });
  ASSERT_TRUE(dump) << dump.error().Text();
  EXPECT_EQ(asked, (std::vector<std::string>{"keep0", "skip0"}));
  // A refused link is not dropped: it stays in the dump with its name only, so the caller still
  // learns that it exists.
  ASSERT_EQ(dump->links.size(), 2u);
  EXPECT_FALSE(dump->links[0].nameOnly);
  EXPECT_EQ(dump->links[0].mtu, 1500u);
  EXPECT_TRUE(dump->links[1].nameOnly);
  EXPECT_EQ(dump->links[1].name, "skip0");

  // The request is a plain link dump.
  ASSERT_EQ(NetlinkConnTestPeer::Requests(conn).size(), 1u);
  const Bytes& request = NetlinkConnTestPeer::Requests(conn)[0];
  // A 16-byte nlmsghdr and a 16-byte ifinfomsg, with no attributes. The header holds the type at
  // offset 4, the flags at 6 and the sequence number at 8.
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(LoadU16(request, 4), RTM_GETLINK);
  EXPECT_EQ(LoadU16(request, 6), NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(LoadU32(request, 8), seq);
}

TEST(DumpLinkMessages, ABadLinkFailsTheDumpAndTheConnectionStaysUsable) {
  const uint32_t seq = kSeq + 1;
  // An 8-byte payload is half an ifinfomsg, so decoding fails in the middle of the first datagram.
  const Bytes bad = Message(RTM_NEWLINK, NLM_F_MULTI, seq, kPid, Bytes(8, 0));
  // The first reply has two more datagrams after the bad one, which the failed dump leaves behind.
  // The second reply answers the next request.
  RtnlConn conn =
      NetlinkConnTestPeer::Rtnl(kPid, kSeq,
                                {{Concat({LinkMessageBytes(seq, NLM_F_MULTI, 1, "lo"), bad}),
                                  LinkMessageBytes(seq, NLM_F_MULTI, 2, "left unread"), Done(seq)},
                                 {LinkMessageBytes(seq + 1, NLM_F_MULTI, 1, "lo"), Done(seq + 1)}});
  auto failed = DumpLinkMessages(conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rtnetlink LinkMessage is invalid or too short");
  auto dump = DumpLinkMessages(conn);
  ASSERT_TRUE(dump) << dump.error().Text();
  // Only the second reply counts: "left unread" would appear here if leftovers of the failed dump
  // were taken for it.
  EXPECT_EQ(Names(*dump), std::vector<std::string>{"lo"});
}

TEST(KeepLastOfEachIndex, KeepsTheOrderOfTheLastMessages) {
  // Each link is named after its position. Index 3 is last seen at position 2, index 2 at 3 and
  // index 1 at 4, so "2", "3", "4" remain, in the order of those last messages and not of the
  // first ones.
  std::vector<LinkMessage> links(5);
  const int32_t indexes[] = {3, 1, 3, 2, 1};
  for (size_t i = 0; i < links.size(); ++i) {
    links[i].index = indexes[i];
    links[i].name = std::to_string(i);
  }
  KeepLastOfEachIndex(links);
  std::vector<std::string> names;
  for (const LinkMessage& l : links) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"2", "3", "4"}));
}

// The real kernel: every link of this namespace decoded through the policy.
TEST(DumpLinkMessages, TheKernelsDumpDecodesWhole) {
  auto conn = RtnlConn::Open();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto dump = DumpLinkMessages(*conn);
  ASSERT_TRUE(dump) << dump.error().Text();
  // A network namespace has at least its loopback device, so an empty dump means something went
  // wrong.
  ASSERT_FALSE(dump->links.empty());
  for (const LinkMessage& link : dump->links) {
    SCOPED_TRACE(link.name);
    EXPECT_FALSE(link.truncated);
    EXPECT_TRUE(link.mtu);
    EXPECT_TRUE(link.operState);
    EXPECT_TRUE(link.stats64);
  }
}

// A reply that a handler stopped is discarded before the next request: the
// kernel would refuse a new dump on the socket while one is still running.
TEST(DumpLinkMessages, TheKernelsDumpAfterAStoppedOne) {
  auto conn = RtnlConn::Open();
  ASSERT_TRUE(conn) << conn.error().Text();
  // Taken first as the reference for the count at the end.
  auto whole = DumpLinkMessages(*conn);
  ASSERT_TRUE(whole) << whole.error().Text();
  // A zeroed ifinfomsg names no device, so the dump covers every link.
  const ifinfomsg request{};
  // The handler returns an error on the first message, which ends Stream with that same error
  // while the rest of the reply is still to come.
  auto stopped = conn->Stream(
      RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP,
      std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request),
      [](const NetlinkMessageView&) -> util::Result<void> { return util::Error("enough"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "enough");
  auto again = DumpLinkMessages(*conn);
  ASSERT_TRUE(again) << again.error().Text();
  // Messages left from the stopped dump would change this count. The comparison relies on no link
  // coming or going in between.
  EXPECT_EQ(again->links.size(), whole->links.size());
}

}  // namespace
}  // namespace corvane::kernel
